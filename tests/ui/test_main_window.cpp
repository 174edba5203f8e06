// The control panel on Qt's offscreen platform with two screens, the real
// settings file and the virtual microphone of the test session.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "account/auth.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "engine/audio.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/main_window.h"
#include "ui/overlay.h"
#include "ui/panel_fonts.h"

using namespace norvale;
using nlohmann::json;
using norvale::test::process_until;
using norvale::test::widget;

namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new norvale::test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

json saved() {
    return json::parse(read_file(SETTINGS_PATH()).value_or("null"));
}

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(SETTINGS_PATH());
        std::filesystem::remove_all(data_dir() / "debug.log");
        install_credential_store(make_memory_store());
        set_lang("en");
    }
    void TearDown() override { set_lang("ko"); }

    std::unique_ptr<MainWindow> open(const std::string& settings_file = {}) {
        if (!settings_file.empty()) test::write_bytes(SETTINGS_PATH(), settings_file);
        return std::make_unique<MainWindow>(User{"uid-1", "kim@example.com", "id", "rt", 0});
    }
};

// The start-up lays its font samples out ahead of the first panel: between
// them they hold every script that the panel's buttons, boxes and lists show,
// in each weight (the style draws group titles bold).
TEST_F(MainWindowTest, FontSamplesCoverEveryScriptThePanelShows) {
    for (const char* lang : {"ko", "en"}) {
        set_lang(lang);
        std::set<std::pair<bool, QChar::Script>> covered;
        for (const auto& sample : panel_font_samples())
            for (const QChar c : sample.text) covered.insert({sample.font.bold(), c.script()});
        auto w = open();
        int checked = 0;
        auto check = [&](QWidget* widget, const QString& text, bool bold) {
            for (const QChar c : text) {
                if (c.script() == QChar::Script_Common || c.script() == QChar::Script_Inherited)
                    continue;
                ++checked;
                EXPECT_TRUE(covered.count({bold, c.script()}))
                    << lang << ": " << widget->objectName().toStdString() << " \""
                    << text.toStdString() << "\" (" << (bold ? "bold" : "normal") << ")";
            }
        };
        for (auto* button : w->findChildren<QAbstractButton*>()) {
            button->ensurePolished();
            check(button, button->text(), button->font().bold());
        }
        for (auto* group : w->findChildren<QGroupBox*>()) check(group, group->title(), true);
        for (auto* box : w->findChildren<QComboBox*>())
            for (int i = 0; i < box->count(); ++i) check(box, box->itemText(i), box->font().bold());
        EXPECT_GT(checked, 200) << lang;  // the language names, twice over, among them
    }
}

TEST_F(MainWindowTest, LayoutAndTexts) {
    auto w = open();
    EXPECT_EQ(w->windowTitle(), "Norvale 1.0.0 – Live Translated Captions");
    EXPECT_EQ(w->minimumWidth(), 560);
    EXPECT_EQ(widget<QLabel>(*w, "lbl_user")->text(), "Signed in: <b>kim@example.com</b>");
    EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->text(), "Checking remaining time…");
    EXPECT_TRUE(widget<QPushButton>(*w, "btn_billing")->isHidden());
    EXPECT_EQ(widget<QComboBox>(*w, "cb_uilang")->currentData().toString(), "en");
    ASSERT_EQ(widget<QComboBox>(*w, "cb_src")->count(), 13);
    EXPECT_EQ(widget<QComboBox>(*w, "cb_src")->itemText(7), QString::fromUtf8("Tiếng Việt (vi)"));
    EXPECT_EQ(widget<QComboBox>(*w, "cb_tgt")->itemData(12).toString(), "ru");
    EXPECT_TRUE(widget<QLineEdit>(*w, "ed_dg")->parentWidget()->isHidden());  // the AI group
    EXPECT_EQ(widget<QLineEdit>(*w, "ed_oa")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(widget<QSpinBox>(*w, "sp_font")->minimum(), 14);
    EXPECT_EQ(widget<QSpinBox>(*w, "sp_font")->maximum(), 120);
    EXPECT_EQ(widget<QSpinBox>(*w, "sp_lines")->maximum(), 4);
    EXPECT_EQ(widget<QDoubleSpinBox>(*w, "sp_clear")->decimals(), 2);
    EXPECT_EQ(widget<QDoubleSpinBox>(*w, "sp_clear")->suffix(), " s");
    EXPECT_EQ(widget<QDoubleSpinBox>(*w, "sp_pause")->singleStep(), 0.5);
    EXPECT_EQ(widget<QDoubleSpinBox>(*w, "sp_pause")->textFromValue(0), "0.0");
    EXPECT_EQ(widget<QDoubleSpinBox>(*w, "sp_pause")->specialValueText(), "Off");
    EXPECT_EQ(widget<QProgressBar>(*w, "level")->height(), 8);
    EXPECT_EQ(widget<QTextEdit>(*w, "log")->height(), 160);
    EXPECT_TRUE(widget<QTextEdit>(*w, "log")->isReadOnly());
    EXPECT_EQ(widget<QPushButton>(*w, "btn_start")->text(), "▶ Start");
    ASSERT_EQ(widget<QComboBox>(*w, "cb_screen")->count(), 2);
    EXPECT_EQ(widget<QComboBox>(*w, "cb_screen")->itemText(0),
              "1: left 1920×1080 @(0,0) (primary)");
    EXPECT_EQ(widget<QComboBox>(*w, "cb_screen")->itemText(1), "2: right 1280×1024 @(1920,200)");
}

TEST_F(MainWindowTest, OutsideTextIsShownAsWrittenNotAsMarkup) {
    const std::string address = "<img src=x>a&b@example.com";
    MainWindow w(User{"uid-1", address, "id", "rt", 0});
    // The account label keeps its bold address, and shows it as written.
    QTextDocument label;
    label.setHtml(widget<QLabel>(w, "lbl_user")->text());
    EXPECT_EQ(label.toPlainText().toStdString(), "Signed in: " + address);
    EXPECT_EQ(label.find("example.com").charFormat().fontWeight(), QFont::Bold);
    // Transcripts, translations and server messages in the log pane.
    w.append_log("<b>bold</b> <img src=\"x.png\"> &amp; more");
    w.append_log("second line");
    EXPECT_TRUE(widget<QTextEdit>(w, "log")->toPlainText().endsWith(
        "<b>bold</b> <img src=\"x.png\"> &amp; more\nsecond line"))
        << widget<QTextEdit>(w, "log")->toPlainText().toStdString();
}

TEST_F(MainWindowTest, ValuesNoWidgetCanShowAreNormalisedAtTheNextSave) {
    auto w =
        open(R"({"source_lang": "xx", "font_size": 200, "screen_index": 3, "overlay_opacity": 0.29,
                      "position": "middle", "translate_model": "", "max_lines": 0, "stt_provider": "openai"})");
    EXPECT_EQ(widget<QComboBox>(*w, "cb_src")->currentIndex(), 0);
    EXPECT_EQ(widget<QSpinBox>(*w, "sp_font")->value(), 120);
    EXPECT_EQ(widget<QComboBox>(*w, "cb_screen")->currentIndex(), 1);
    EXPECT_EQ(widget<QSlider>(*w, "sl_opacity")->value(), 28);  // truncated, not rounded
    widget<QLineEdit>(*w, "ed_dg")->setText("  dg-key  ");
    w->read_from_ui();
    const auto s = saved();
    EXPECT_EQ(s["source_lang"], "ko");
    EXPECT_EQ(s["font_size"], 120);
    EXPECT_EQ(s["screen_index"], 1);
    EXPECT_EQ(s["overlay_opacity"], 0.28);
    EXPECT_EQ(s["position"], "bottom");
    EXPECT_EQ(s["translate_model"], "gpt-4.1-nano");
    EXPECT_EQ(s["max_lines"], 1);
    EXPECT_EQ(s["stt_provider"], "openai");
    EXPECT_EQ(s["deepgram_api_key"], "");
    EXPECT_EQ(credential_store()->get(DG_KEY_ENTRY), "dg-key");
}

TEST_F(MainWindowTest, OverlaySettingsApplyLiveOnlyOnceTheOverlayExists) {
    auto w = open();
    widget<QSpinBox>(*w, "sp_font")->setValue(60);
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_PATH()));
    EXPECT_EQ(w->overlay(), nullptr);

    QTest::mouseClick(widget<QPushButton>(*w, "btn_preview"), Qt::LeftButton);
    ASSERT_NE(w->overlay(), nullptr);
    EXPECT_TRUE(w->overlay()->isVisible());
    ASSERT_EQ(w->overlay()->lines().items().size(), 1u);
    EXPECT_EQ(w->overlay()->lines().items()[0].translated,
              "This is a caption preview. Translations will appear here.");
    EXPECT_EQ(saved()["font_size"], 60);

    widget<QSpinBox>(*w, "sp_font")->setValue(80);
    widget<QComboBox>(*w, "cb_pos")->setCurrentIndex(1);
    EXPECT_TRUE(process_until([] { return saved()["position"] == "top"; }));
    EXPECT_EQ(saved()["font_size"], 80);
    widget<QComboBox>(*w, "cb_screen")->setCurrentIndex(1);
    w->form().refresh_screens();  // keeps the chosen monitor, and the overlay on it
    EXPECT_EQ(widget<QComboBox>(*w, "cb_screen")->currentIndex(), 1);
    EXPECT_TRUE(process_until([] { return saved()["screen_index"] == 1; }));
    EXPECT_EQ(w->overlay()->geometry().x(), 1920);  // on the right-hand monitor
}

// A slider drag or a held spin-box arrow: the overlay follows every tick at
// once, the settings file and the credential store see one save after the
// last tick, or at once when the window closes.
TEST_F(MainWindowTest, LiveOverlayChangesSaveOnceAfterTheLastTickAndAtClose) {
    for (const bool close_at_once : {false, true}) {
        SCOPED_TRACE(close_at_once ? "closed right after the drag" : "left alone");
        std::filesystem::remove(SETTINGS_PATH());
        auto w = open();
        QTest::mouseClick(widget<QPushButton>(*w, "btn_preview"), Qt::LeftButton);  // saves at once
        ASSERT_EQ(saved()["overlay_opacity"], 0.65);
        for (int v = 64; v >= 20; --v) {
            widget<QSlider>(*w, "sl_opacity")->setValue(v);
            EXPECT_EQ(w->settings().overlay_opacity, v / 100.0);  // the overlay's record
        }
        for (int lines = 2; lines <= 4; ++lines) {
            widget<QSpinBox>(*w, "sp_lines")->setValue(lines);
            EXPECT_EQ(w->overlay()->lines().capacity(), static_cast<std::size_t>(lines));
        }
        EXPECT_EQ(saved()["overlay_opacity"], 0.65);  // no save per tick
        if (close_at_once) {
            w->close();
        } else {
            EXPECT_TRUE(process_until([] { return saved()["max_lines"] == 4; }));
        }
        EXPECT_EQ(saved()["overlay_opacity"], 0.2);
        EXPECT_EQ(saved()["max_lines"], 4);
    }
}

TEST_F(MainWindowTest, LanguageSwitchSavesWithoutReadingTheWidgets) {
    auto w = open();
    QSignalSpy changed(w.get(), &MainWindow::lang_changed);
    widget<QComboBox>(*w, "cb_uilang")->setCurrentIndex(1);  // already English: nothing
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(std::filesystem::exists(SETTINGS_PATH()));

    widget<QSpinBox>(*w, "sp_font")->setValue(99);  // not read by the switch
    widget<QComboBox>(*w, "cb_uilang")->setCurrentIndex(0);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(get_lang(), "ko");
    EXPECT_EQ(saved()["ui_lang"], "ko");
    EXPECT_EQ(saved()["font_size"], 42);
}

TEST_F(MainWindowTest, LevelBar) {
    auto w = open();
    const std::pair<double, int> cases[] = {
        {0.3, 100}, {0.1, 40}, {0.0024, 0}, {0.0025, 1}, {0.0, 0}};
    for (const auto& [level, shown] : cases) {
        w->mic().set_level(level);
        EXPECT_EQ(widget<QProgressBar>(*w, "level")->value(), shown) << level;
    }
}

// A run sees the level of every 40 ms block; the bar gets the ones it would
// repaint for, at most one per two blocks, and settles on the last. The rest
// never leave the run's thread: the run emits what its filter passes.
TEST_F(MainWindowTest, RunLevelsReachTheBarAsIdleLevelsDo) {
    auto w = open();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    ASSERT_GE(w->mic().visible_step()->load(), 2);  // at the panel's width
    // The shown panel lists the devices and opens its monitor: let both finish
    // (a process that ends inside PortAudio's start can leave libjack's shared
    // lock taken), then stop the monitor, which would move the bar too.
    ASSERT_TRUE(
        process_until([&] { return !w->mic().listing_devices(); }, std::chrono::seconds(10)));
    if (widget<QComboBox>(*w, "cb_mic")->count() > 0)
        process_until([&] { return w->mic().monitoring(); }, std::chrono::seconds(10));
    w->mic().stop();
    w->mic().set_level(1.0);  // a known start, whatever the monitor showed last
    int changes = 0;
    QObject::connect(widget<QProgressBar>(*w, "level"), &QProgressBar::valueChanged,
                     [&] { ++changes; });
    auto filter = w->run().level_filter();
    int passed = 0;
    auto block = [&](double level) {
        if (!filter(level)) return;
        ++passed;
        w->mic().set_level(level);
    };
    for (int i = 0; i < 250; ++i) block((i * 7 % 100) * 0.0025);  // 10 s of speech
    EXPECT_EQ(changes, 125);
    EXPECT_EQ(passed, 125);
    changes = 0;
    for (int i = 0; i < 250; ++i) block((40 + i % 2) * 0.0025 + 0.0001);  // one-unit jitter
    EXPECT_LE(changes, 1);
    block(0.0);
    block(0.0);
    EXPECT_EQ(widget<QProgressBar>(*w, "level")->value(), 0);
}

TEST_F(MainWindowTest, DebugLogOnlyWithANonEmptyVariable) {
    auto w = open();
    {
        test::ScopedEnv debug("NORVALE_DEBUG", "");
        w->append_log("quiet");
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "debug.log"));
    }
    test::ScopedEnv debug("NORVALE_DEBUG", "1");
    w->append_log("첫 줄");
    const auto text = read_file(data_dir() / "debug.log");
    ASSERT_TRUE(text);
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d 첫 줄\\n$")
                    .match(QString::fromStdString(*text))
                    .hasMatch())
        << *text;
    EXPECT_TRUE(widget<QTextEdit>(*w, "log")->toPlainText().endsWith(QString::fromUtf8("첫 줄")));
}

TEST_F(MainWindowTest, UnwritableSettingsAreLoggedOnceAndTheCloseGoesOn) {
    auto w = open();
    QTest::mouseClick(widget<QPushButton>(*w, "btn_preview"), Qt::LeftButton);
    std::filesystem::remove(SETTINGS_PATH());
    std::filesystem::create_directories(SETTINGS_PATH() / "blocker");
    auto failures = [&] {
        const auto logged = widget<QTextEdit>(*w, "log")->toPlainText();
        return logged.count("Directory not empty") + logged.count("Is a directory");
    };
    widget<QSpinBox>(*w, "sp_font")->setValue(50);
    EXPECT_TRUE(process_until([&] { return failures() == 1; }));
    widget<QSpinBox>(*w, "sp_font")->setValue(51);
    w->close();  // saves at once: the same failure again, not logged twice
    EXPECT_EQ(failures(), 1) << widget<QTextEdit>(*w, "log")->toPlainText().toStdString();
    EXPECT_FALSE(w->overlay()->isVisible());
    std::filesystem::remove_all(SETTINGS_PATH());
}

TEST_F(MainWindowTest, SignOutForgetsTheSignInSignalsAndCloses) {
    User{"uid-1", "kim@example.com", "id", "rt", 0}.save();
    auto w = open();
    w->show();
    bool still_open_when_signalled = false;
    QObject::connect(w.get(), &MainWindow::logout_requested, [&] {
        still_open_when_signalled = w->isVisible();
        EXPECT_FALSE(std::filesystem::exists(AUTH_PATH()));
    });
    QPushButton* sign_out = w->findChild<QPushButton*>();
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == "Sign out") sign_out = b;
    QTest::mouseClick(sign_out, Qt::LeftButton);
    EXPECT_TRUE(still_open_when_signalled);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(SETTINGS_PATH()));  // closing saved the settings
}

// The microphone box fills in when the listing arrives, after the window is
// built; a save before that keeps the saved choice, and the listing selects it.
TEST_F(MainWindowTest, MicrophoneListArrivesLaterAndKeepsTheSavedChoice) {
    const int saved_device =
        std::getenv("NORVALE_TEST_MIC_RAW") ? list_input_devices().back().index : 7;
    auto w = open(R"({"input_device": )" + std::to_string(saved_device) + "}");
    QSignalSpy listed(&w->mic(), &MicMonitor::devices_listed);
    EXPECT_TRUE(w->mic().listing_devices());
    EXPECT_EQ(widget<QComboBox>(*w, "cb_mic")->count(), 0);
    w->read_from_ui();
    EXPECT_EQ(saved()["input_device"], saved_device);

    ASSERT_TRUE(listed.wait(10000));
    EXPECT_FALSE(w->mic().listing_devices());
    if (!std::getenv("NORVALE_TEST_MIC_RAW")) return;  // no devices to choose from
    EXPECT_EQ(widget<QComboBox>(*w, "cb_mic")->currentData().toInt(), saved_device);
    w->read_from_ui();
    EXPECT_EQ(saved()["input_device"], saved_device);

    // A refresh keeps the list until the new one arrives, and the choice with it.
    ASSERT_TRUE(process_until([&] { return w->mic().monitoring(); }, std::chrono::seconds(10)));
    const int count = widget<QComboBox>(*w, "cb_mic")->count();
    auto* refresh = widget<QComboBox>(*w, "cb_mic")->parentWidget()->findChild<QPushButton*>();
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_TRUE(w->mic().listing_devices());
    EXPECT_EQ(widget<QComboBox>(*w, "cb_mic")->count(), count);
    ASSERT_TRUE(listed.wait(10000));
    EXPECT_EQ(widget<QComboBox>(*w, "cb_mic")->count(), count);
    EXPECT_EQ(widget<QComboBox>(*w, "cb_mic")->currentData().toInt(), saved_device);
    EXPECT_TRUE(process_until([&] { return w->mic().monitoring(); }, std::chrono::seconds(10)));
}

// The level bar follows the virtual microphone: up while speech plays, back to 0 after it.
TEST_F(MainWindowTest, LevelBarFollowsTheMicrophone) {
    if (!std::getenv("NORVALE_TEST_MIC_RAW"))
        GTEST_SKIP() << "needs the test session's virtual microphone";
    // The virtual microphone runs faster than real time: watch every value the bar takes.
    auto w = open();
    ASSERT_TRUE(
        process_until([&] { return !w->mic().listing_devices(); }, std::chrono::seconds(10)));
    ASSERT_GT(widget<QComboBox>(*w, "cb_mic")->count(), 0);
    int highest = 0;
    bool back_to_zero = false;
    QObject::connect(widget<QProgressBar>(*w, "level"), &QProgressBar::valueChanged, [&](int v) {
        highest = std::max(highest, v);
        back_to_zero = highest > 0 && v == 0;
    });
    ASSERT_TRUE(process_until([&] { return back_to_zero; }, std::chrono::seconds(20)))
        << "highest " << highest
        << ", log: " << widget<QTextEdit>(*w, "log")->toPlainText().toStdString();
    EXPECT_GT(highest, 4);  // speech, not noise
}

}  // namespace
