// The subtitle dialog driven with QTest: listing, cleaning and edits, language
// boxes and price, generation against the backend stand-in, busy state,
// failures and closing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "subtitles/srt.h"
#include "subtitles/subtitle_dialog.h"
#include "subtitles/term_highlight.h"
#include "tests/subtitles/subtitle_fixture.h"
#include "tests/support/gui_app.h"
#include "tests/support/qt_app.h"

using namespace norvale;
using namespace std::chrono_literals;
using test::process_until;

namespace {

// Answers the modal windows the dialog opens: message boxes are read and
// closed, the folder picker is given `folder` (or cancelled when it is empty).
class ModalAnswers {
  public:
    explicit ModalAnswers(QString folder = {}) : folder_(std::move(folder)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(10);
    }
    QStringList boxes;  // "title|text" of every message box
    int pickers = 0;

  private:
    void answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes << box->windowTitle() + "|" + box->text();
            box->done(QMessageBox::Ok);
        } else if (auto* picker = qobject_cast<QFileDialog*>(modal)) {
            ++pickers;
            if (folder_.isEmpty()) {
                picker->reject();
            } else {
                picker->setDirectory(folder_);
                QMetaObject::invokeMethod(picker, "accept");
            }
        }
    }
    QString folder_;
    QTimer timer_;
};

class SubtitleDialogTest : public test::SubtitleTest {
  protected:
    SubtitleDialogTest() { test::gui_app(); }
    void TearDown() override {
        dialog.reset();
        set_lang("ko");
        test::SubtitleTest::TearDown();
    }

    static SessionRecord session(const std::string& started, const std::string& lang,
                                 std::vector<Segment> segs) {
        SessionRecord r;
        r.started = started;
        r.source_lang = lang;
        r.segments = std::move(segs);
        r.save();
        return r;
    }
    SubtitleDialog& open() {
        dialog = std::make_unique<SubtitleDialog>(nullptr, settings, user, timing);
        dialog->show();
        return *dialog;
    }
    template <class W>
    W* child(const char* name) {
        auto* w = dialog->findChild<W*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    std::vector<QCheckBox*> boxes() {
        const auto found = child<QGroupBox>("grp_langs")->findChildren<QCheckBox*>();
        return {found.begin(), found.end()};
    }
    QString status() { return child<QLabel>("lbl_status")->text(); }
    QString price() { return child<QLabel>("lbl_price")->text(); }
    QTableWidget* table() { return child<QTableWidget>("tbl_captions"); }
    void tick(int n) {
        auto b = boxes();
        for (int i = 0; i < n; ++i) QTest::keyClick(b[static_cast<size_t>(i)], Qt::Key_Space);
    }
    void click_generate() { QTest::mouseClick(child<QPushButton>("btn_generate"), Qt::LeftButton); }
    bool busy() {
        return !child<QPushButton>("btn_generate")->isEnabled() &&
               !child<QComboBox>("cb_session")->isEnabled() && !table()->isEnabled() &&
               !child<QGroupBox>("grp_langs")->isEnabled();
    }
    bool idle() {
        return child<QPushButton>("btn_generate")->isEnabled() &&
               child<QComboBox>("cb_session")->isEnabled() && table()->isEnabled() &&
               child<QGroupBox>("grp_langs")->isEnabled();
    }

    Settings settings;
    std::unique_ptr<SubtitleDialog> dialog;
};

TEST(FormatClock, Examples) {
    const std::pair<double, const char*> cases[] = {{5.9, "0:05"},       {65, "1:05"},
                                                    {3599, "59:59"},     {3600, "1:00:00"},
                                                    {3725.5, "1:02:05"}, {-1.0, "0:00"}};
    for (const auto& [sec, text] : cases) EXPECT_EQ(format_clock(sec), text) << sec;
}

TEST_F(SubtitleDialogTest, NoSessions) {
    open();
    EXPECT_EQ(status().toStdString(), t("sub.nosessions"));
    EXPECT_FALSE(child<QPushButton>("btn_generate")->isEnabled());
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_EQ(price().toStdString(), "");
    EXPECT_TRUE(boxes().empty());
    EXPECT_FALSE(child<QProgressBar>("bar_progress")->isVisible());
    EXPECT_EQ(dialog->windowTitle().toStdString(), t("sub.title"));
    set_lang("en");
    open();  // "&" shows as itself, not as a shortcut marker
    EXPECT_EQ(QKeySequence::mnemonic(child<QPushButton>("btn_generate")->text()), QKeySequence());
    EXPECT_EQ(child<QPushButton>("btn_generate")->text().replace("&&", "&"), "Pay & generate");
    EXPECT_GE(dialog->minimumWidth(), 760);
    EXPECT_GE(dialog->minimumHeight(), 640);
}

TEST_F(SubtitleDialogTest, LanguageBoxesFourPerRowWithoutTheSpokenLanguage) {
    session("2026-03-01T09:05:07", "ko", {{0, 1, "안녕"}});
    session("2026-03-02T10:00:00", "xx", {{0, 1, "?"}});
    open();
    auto* combo = child<QComboBox>("cb_session");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0).toStdString(),
              t("sub.session.item",
                {{"date", "2026-03-02 10:00"}, {"min", 1}, {"n", 1}, {"lang", "xx"}}));
    EXPECT_EQ(boxes().size(), 13u);

    combo->setCurrentIndex(1);
    const auto b = boxes();
    ASSERT_EQ(b.size(), 12u);
    auto* grid =
        qobject_cast<QGridLayout*>(child<QGroupBox>("grp_langs")->layout()->itemAt(1)->layout());
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->itemAtPosition(3, 0), nullptr);
    EXPECT_EQ(grid->itemAtPosition(0, 0)->widget()->property("text").toString(), "English (en)");
    EXPECT_EQ(grid->itemAtPosition(1, 0)->widget()->property("text").toString(), "Français (fr)");
    EXPECT_EQ(grid->itemAtPosition(2, 3)->widget()->property("text").toString(), "Русский (ru)");
    for (auto* box : b) EXPECT_FALSE(box->isChecked());
}

TEST_F(SubtitleDialogTest, PriceLine) {
    set_lang("en");
    session("2026-03-01T09:05:07", "ko", {{0, 1, "a"}, {300, 400, "b"}});  // 7 minutes
    open();
    EXPECT_EQ(price().toStdString(), t("sub.price.none"));
    EXPECT_EQ(child<QGroupBox>("grp_langs")->title(), "Target languages ($0.5/min per language)");
    tick(2);
    EXPECT_EQ(price().toStdString(),
              "2 languages × 7 min × $0.5 = <b>$7.0</b> (source SRT included)");
    tick(3);  // unticks the first two, ticks the third
    EXPECT_EQ(price().toStdString(),
              "1 languages × 7 min × $0.5 = <b>$3.5</b> (source SRT included)");
    QTest::mouseClick(child<QPushButton>("btn_selall"), Qt::LeftButton);
    EXPECT_EQ(price().toStdString(),
              "12 languages × 7 min × $0.5 = <b>$42.0</b> (source SRT included)");
    QTest::mouseClick(child<QPushButton>("btn_selnone"), Qt::LeftButton);
    EXPECT_EQ(price().toStdString(), t("sub.price.none"));
}

TEST(TermSpans, MarkEachTermOnceLongestFirstInUtf16Units) {
    Glossary g;
    GlossarySkips skips;
    g.add({"Grace", false, {}}, skips);
    g.add({"Grace Church", false, {}}, skips);
    g.add({"노르베일", false, {}}, skips);
    // "😀" takes two UTF-16 units: spans count in the units a QString uses.
    const QString text = QString::fromUtf8("😀 노르베일에서 grace church, Grace 또 gracefully");
    const std::vector<std::pair<int, int>> want{{3, 4}, {10, 12}, {24, 5}};
    EXPECT_EQ(term_spans(g, text), want);
    EXPECT_EQ(text.mid(10, 12), "grace church");
    EXPECT_TRUE(term_spans(g, "nothing here").empty());
}

TEST_F(SubtitleDialogTest, GlossaryTermsAreMarkedInTheCaptions) {
    Glossary g;
    GlossarySkips skips;
    g.add({"노르베일", false, {{"en", "Norvale"}}}, skips);
    g.add({"김목사", true, {}}, skips);
    save_glossary(g);
    std::filesystem::create_directories(SESSIONS_DIR());
    test::write_bytes(
        SESSIONS_DIR() / "20260301-090507.json",
        "{\"started\": \"2026-03-01T09:05:07\", \"segments\": ["
        "{\"start\": 0.0, \"end\": 3.0, \"text\": \"노르베일 교회에 오신 것을 환영합니다\"},"
        "{\"start\": 3.5, \"end\": 6.0, \"text\": \"오늘 김목사님이 말씀을 전합니다\"},"
        "{\"start\": 6.5, \"end\": 8.0, \"text\": \"감사합니다\"}]}");
    open();
    dialog->show();
    auto* delegate = dynamic_cast<TermHighlight*>(table()->itemDelegateForColumn(2));
    ASSERT_NE(delegate, nullptr);
    // The marked cell's pixels hold the highlight's colour; the plain one's do not.
    const auto has_mark = [&](int row) {
        const QRect cell = table()->visualRect(table()->model()->index(row, 2));
        const QImage image = table()->viewport()->grab(cell).toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(0xFF, 0xE0, 0x82)) return true;
        return false;
    };
    EXPECT_TRUE(has_mark(0));
    EXPECT_TRUE(has_mark(1));
    EXPECT_FALSE(has_mark(2));
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d)
        dialog->grab().save(QString::fromUtf8(d) + "/glossary-subtitles.png");
    std::filesystem::remove(GLOSSARY_PATH());
}

TEST_F(SubtitleDialogTest, CleanedRowsAndEditsReachTheFileAtClose) {
    // Unsorted, with a blank caption and an overlap.
    std::filesystem::create_directories(SESSIONS_DIR());
    test::write_bytes(SESSIONS_DIR() / "20260301-090507.json",
                      "{\"started\": \"2026-03-01T09:05:07\", \"segments\": ["
                      "{\"start\": 5.0, \"end\": 6.0, \"text\": \"third\"},"
                      "{\"start\": 0.0, \"end\": 3.5, \"text\": \"first\"},"
                      "{\"start\": 1.0, \"end\": 2.0, \"text\": \"   \"},"
                      "{\"start\": 3.0, \"end\": 3.0, \"text\": \" second \"}]}");
    open();
    // The item counts the file's lines; the table shows the cleaned ones.
    EXPECT_EQ(child<QComboBox>("cb_session")->itemText(0).toStdString(),
              t("sub.session.item",
                {{"date", "2026-03-01 09:05"}, {"min", 1}, {"n", 4}, {"lang", "ko"}}));
    ASSERT_EQ(table()->rowCount(), 3);
    EXPECT_EQ(table()->item(0, 0)->text(), "0:00");
    EXPECT_EQ(table()->item(0, 1)->text(), "0:03");
    EXPECT_EQ(table()->item(1, 2)->text(), "second");
    EXPECT_FALSE(table()->item(0, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(table()->item(0, 0)->flags() & Qt::ItemIsSelectable);

    // Keyboard edit of row 3: F2, type, Return.
    dialog->activateWindow();
    table()->setFocus();
    table()->setCurrentCell(2, 2);
    QTest::keyClick(table(), Qt::Key_F2);
    auto* editor = table()->viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "  edited third ");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();  // the delegate commits queued
    EXPECT_EQ(table()->item(2, 2)->text(), "  edited third ");
    table()->item(0, 2)->setText("   ");  // emptied: keeps the old caption

    dialog->reject();
    SessionRecord expected;
    expected.started = "2026-03-01T09:05:07";
    expected.segments = {{0.0, 3.0, "first"}, {3.0, 5.0, "second"}, {5.0, 6.0, "edited third"}};
    EXPECT_EQ(read_file(SESSIONS_DIR() / "20260301-090507.json"), session_json_text(expected));
}

TEST_F(SubtitleDialogTest, ASessionWhoseStartIsNoDateTimeIsLeftOut) {
    session("2026-03-01T09:05:07", "ko", {{0, 1, "a"}});
    test::write_bytes(SESSIONS_DIR() / "20260302-000000.json",
                      "{\"started\": \"2026-03-02 late\", \"segments\": []}");
    open();
    EXPECT_EQ(child<QComboBox>("cb_session")->count(), 1);
    EXPECT_EQ(dialog->sessions().at(0).started, "2026-03-01T09:05:07");
}

TEST_F(SubtitleDialogTest, GenerateRunsTheJobAndShowsItsProgress) {
    set_lang("en");
    session("2026-03-01T09:05:07", "ko", segments(50));
    open();
    tick(2);  // English, 日本語
    std::vector<int> values;
    auto* bar = child<QProgressBar>("bar_progress");
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    EXPECT_EQ(answers.pickers, 1);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), 100);
    ASSERT_TRUE(process_until([&] { return idle(); }, 15s));
    EXPECT_TRUE(answers.boxes.isEmpty()) << answers.boxes.join("\n").toStdString();
    EXPECT_EQ(values, (std::vector<int>{0, 40, 50, 90, 100}));
    EXPECT_EQ(bar->value(), 100);
    const auto name = [&](const char* code) {
        return (out.path() / ("Norvale-20260301-0905-" + std::string(code) + ".srt")).string();
    };
    EXPECT_EQ(status().toStdString(), "Done! 3 subtitle files saved:\n" + name("ko") + "\n" +
                                          name("en") + "\n" + name("ja"));
    EXPECT_EQ(read_file(name("ko")), to_srt(segments(50)));
    EXPECT_EQ(nlohmann::json::parse(backend.requests("/api/subtitle-checkout").at(0).body),
              (nlohmann::json{{"minutes", 3}, {"languages", {"en", "ja"}}}));
}

TEST_F(SubtitleDialogTest, NothingStartsWithoutALanguageOrAFolder) {
    session("2026-03-01T09:05:07", "ko", segments(2));
    open();
    {
        ModalAnswers answers;  // cancels the folder picker
        click_generate();
        ASSERT_EQ(answers.boxes.size(), 1);
        EXPECT_EQ(answers.boxes[0].toStdString(), t("sub.title") + "|" + t("sub.err.nolang"));
        EXPECT_EQ(answers.pickers, 0);
        tick(1);
        click_generate();
        EXPECT_EQ(answers.pickers, 1);
        EXPECT_EQ(answers.boxes.size(), 1);
    }
    EXPECT_FALSE(dialog->job());
    EXPECT_TRUE(idle());
    EXPECT_FALSE(child<QProgressBar>("bar_progress")->isVisible());
    EXPECT_TRUE(backend.requests("/api/subtitle-checkout").empty());
}

TEST_F(SubtitleDialogTest, AFailureIsShownInTheStatusLineAndABox) {
    backend.script("/api/subtitle-checkout",
                   standin::BackendStandin::error("billing_provider_error", 502));
    session("2026-03-01T09:05:07", "ko", segments(2));
    open();
    tick(1);
    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    ASSERT_TRUE(process_until([&] { return !answers.boxes.isEmpty(); }, 15s));
    const auto message =
        QString::fromUtf8(API_ERROR_MESSAGES().at("billing_provider_error").data());
    EXPECT_EQ(answers.boxes[0], QString::fromStdString(t("sub.title")) + "|" + message);
    EXPECT_EQ(status(), message);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(child<QProgressBar>("bar_progress")->isVisible());
}

TEST_F(SubtitleDialogTest, ClosingDuringThePaymentWaitStopsQuietlyAndSaves) {
    browser.pay = false;
    timing = {std::chrono::milliseconds(50), std::chrono::seconds(60)};
    std::filesystem::create_directories(SESSIONS_DIR());
    test::write_bytes(SESSIONS_DIR() / "20260301-090507.json",
                      "{\"started\": \"2026-03-01T09:05:07\", \"segments\": ["
                      "{\"start\": 1.0, \"end\": 2.0, \"text\": \" b \"},"
                      "{\"start\": 0.0, \"end\": 1.0, \"text\": \"a\"}]}");
    open();
    tick(1);
    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    const auto waiting = QString::fromStdString(t("sub.st.waitpay", {{"s", 0}})).left(8);
    ASSERT_TRUE(process_until([&] { return status().startsWith(waiting); }, 15s));
    GenerateWorker* job = dialog->job();
    dialog->reject();
    EXPECT_TRUE(job->stop_requested());
    ASSERT_TRUE(process_until([&] { return !job->isRunning(); }, 15s));
    QTest::qWait(100);
    EXPECT_TRUE(answers.boxes.isEmpty()) << answers.boxes.join("\n").toStdString();
    SessionRecord expected;
    expected.started = "2026-03-01T09:05:07";
    expected.segments = {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}};
    EXPECT_EQ(read_file(SESSIONS_DIR() / "20260301-090507.json"), session_json_text(expected));
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(SubtitleDialogTest, ASessionFileThatCannotBeWrittenStopsGenerate) {
    session("2026-03-01T09:05:07", "ko", segments(2));
    open();
    tick(1);
    // The session file's place is taken by a folder that can't be replaced.
    const auto file = SESSIONS_DIR() / "20260301-090507.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "inner");
    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    ASSERT_EQ(answers.boxes.size(), 1);
    EXPECT_TRUE(answers.boxes[0].contains("Cannot write")) << answers.boxes[0].toStdString();
    EXPECT_TRUE(status().contains("Cannot write"));
    EXPECT_EQ(answers.pickers, 0);
    EXPECT_FALSE(dialog->job());
    dialog->reject();  // the same failure at close is shown too
    EXPECT_EQ(answers.boxes.size(), 2);
    std::filesystem::remove_all(file);
}

TEST_F(SubtitleDialogTest, FileFormatsAreTickedWrittenSideBySideAndRemembered) {
    set_lang("en");
    session("2026-03-01T09:05:07", "ko", segments(3));
    open();
    auto* srt = child<QCheckBox>("chk_srt");
    auto* vtt = child<QCheckBox>("chk_vtt");
    auto* txt = child<QCheckBox>("chk_txt");
    EXPECT_TRUE(srt->isChecked());  // SRT alone at first
    EXPECT_FALSE(vtt->isChecked());
    EXPECT_FALSE(txt->isChecked());
    tick(1);  // English
    const auto file = [&](const char* code, const char* ext) {
        return (out.path() / ("Norvale-20260301-0905-" + std::string(code) + "." + ext)).string();
    };
    {
        ModalAnswers answers(QString::fromStdString(out.path().string()));
        QTest::keyClick(srt, Qt::Key_Space);  // nothing ticked: a warning, no picker
        click_generate();
        ASSERT_EQ(answers.boxes.size(), 1);
        EXPECT_EQ(answers.boxes[0].toStdString(), t("sub.title") + "|" + t("sub.err.noformat"));
        EXPECT_EQ(answers.pickers, 0);

        for (auto* box : {srt, vtt, txt}) QTest::keyClick(box, Qt::Key_Space);
        click_generate();
        EXPECT_FALSE(child<QWidget>("chk_vtt")->isEnabled()) << "busy: the formats wait too";
        ASSERT_TRUE(process_until([&] { return idle(); }, 15s));
        EXPECT_EQ(answers.boxes.size(), 1);
    }
    EXPECT_EQ(status().toStdString(), "Done! 5 subtitle files saved:\n" + file("ko", "srt") + "\n" +
                                          file("ko", "vtt") + "\n" + file("ko", "txt") + "\n" +
                                          file("en", "srt") + "\n" + file("en", "vtt"));
    // Every file is listed in full: the table gives up the room the list needs.
    dialog->resize(760, 640);
    QCoreApplication::processEvents();
    auto* label = child<QLabel>("lbl_status");
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    if (const char* dir = std::getenv("NORVALE_SHOT_DIR"))
        dialog->grab().save(QString::fromUtf8(dir) + "/subtitle-dialog-formats-done.png");
    EXPECT_EQ(read_file(file("ko", "vtt")), to_vtt(segments(3)));
    EXPECT_EQ(read_file(file("ko", "txt")), "line 1\nline 2\nline 3\n");
    const auto en_vtt = read_file(file("en", "vtt")).value_or("");
    EXPECT_TRUE(en_vtt.starts_with("WEBVTT\n\n1\n00:00:00.000 --> 00:00:02.000\n")) << en_vtt;
    EXPECT_FALSE(std::filesystem::exists(file("en", "txt"))) << "the transcript is the source's";
    EXPECT_EQ(settings.subtitle_formats, "srt,vtt,txt");

    // The next opening starts from the choice; SRT can be left out.
    open();
    EXPECT_TRUE(child<QCheckBox>("chk_vtt")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("chk_txt")->isChecked());
    QTest::keyClick(child<QCheckBox>("chk_srt"), Qt::Key_Space);
    QTest::keyClick(child<QCheckBox>("chk_txt"), Qt::Key_Space);
    tick(2);  // English, 日本語
    std::filesystem::remove_all(out.path());
    std::filesystem::create_directories(out.path());
    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    ASSERT_TRUE(process_until([&] { return idle(); }, 15s));
    EXPECT_EQ(status().toStdString(), "Done! 3 subtitle files saved:\n" + file("ko", "vtt") + "\n" +
                                          file("en", "vtt") + "\n" + file("ja", "vtt"));
    EXPECT_EQ(settings.subtitle_formats, "vtt");
}

// The format row in both UI languages, for a look (NORVALE_SHOT_DIR).
TEST_F(SubtitleDialogTest, FormatRowInBothLanguages) {
    session("2026-03-01T09:05:07", "ko",
            {{0.0, 2.4, "안녕하세요, 오늘 발표를 시작하겠습니다."},
             {2.6, 5.1, "먼저 지난 분기의 결과를 보겠습니다."}});
    settings.subtitle_formats = "srt,vtt";
    for (const char* lang : {"ko", "en"}) {
        SCOPED_TRACE(lang);
        set_lang(lang);
        open();
        dialog->resize(760, 640);
        auto* txt = child<QCheckBox>("chk_txt");
        EXPECT_EQ(txt->text().toStdString(), t("sub.fmt.txt"));
        // The row shows every box whole, below the languages and above the price line.
        const QRect row =
            txt->geometry().translated(txt->parentWidget()->mapTo(dialog.get(), QPoint()));
        EXPECT_TRUE(dialog->rect().contains(row));
        EXPECT_GE(txt->width(), txt->sizeHint().width());
        EXPECT_GT(row.top(), child<QGroupBox>("grp_langs")->geometry().bottom());
        EXPECT_LT(row.bottom(), child<QLabel>("lbl_price")->geometry().top());
        if (const char* dir = std::getenv("NORVALE_SHOT_DIR"))
            dialog->grab().save(QString::fromUtf8(dir) + "/subtitle-dialog-formats-" + lang +
                                ".png");
    }
}

// Grabs the dialog before and after a generation; NORVALE_SHOT_DIR keeps the
// pictures for a look.
TEST_F(SubtitleDialogTest, GrabbedPicturesShowTheWholeLayout) {
    set_lang("en");
    session("2026-03-01T09:05:07", "ko",
            {{0.0, 2.4, "안녕하세요, 오늘 발표를 시작하겠습니다."},
             {2.6, 5.1, "먼저 지난 분기의 결과를 보겠습니다."},
             {5.3, 9.0, "매출은 작년보다 12% 늘었습니다."}});
    session("2026-02-27T14:30:00", "en", segments(30));
    open();
    dialog->resize(760, 640);
    tick(2);
    const auto shot = [&](const char* name) {
        const QImage image = dialog->grab().toImage();
        if (const char* dir = std::getenv("NORVALE_SHOT_DIR"))
            image.save(QString::fromUtf8(dir) + "/" + name);
        return image;
    };
    const QImage before = shot("subtitle-dialog-before.png");
    EXPECT_GE(before.width(), 760);
    EXPECT_GE(before.height(), 640);
    // The bold generate button sits at the bottom right: not the window colour there.
    auto* button = child<QPushButton>("btn_generate");
    const QPoint centre = button->mapTo(dialog.get(), button->rect().center());
    EXPECT_GT(centre.x(), before.width() / 2);
    EXPECT_GT(centre.y(), before.height() * 3 / 4);
    bool drawn = false;
    const QColor window = before.pixelColor(2, 2);
    for (int dx = -30; dx <= 30 && !drawn; ++dx)
        drawn = before.pixelColor(centre.x() + dx, centre.y()) != window;
    EXPECT_TRUE(drawn);

    ModalAnswers answers(QString::fromStdString(out.path().string()));
    click_generate();
    ASSERT_TRUE(process_until([&] { return idle(); }, 15s));
    const QImage after = shot("subtitle-dialog-after.png");
    EXPECT_NE(after, before);  // progress bar and the file list
}

}  // namespace
