// The control panel on laptop, projector and netbook screens (offscreen, of
// those sizes): the window fits, Start and five lines of the log show without
// scrolling where a desktop leaves room, nothing gets less than its minimum,
// in both UI languages; the sharing panel beside it; the line of what is on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "net/sse_server.h"
#include "tests/support/http_probe.h"
#include "tests/support/qt_app.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/fit_scroll_area.h"
#include "ui/main_view.h"
#include "ui/main_window.h"
#include "ui/sharing_panel.h"
#include "ui/sharing_status.h"

namespace norvale {
namespace {

using test::widget;

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/laptop_screens.json"));

QScreen* screen_named(const QString& name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == name) return s;
    throw std::logic_error("no screen " + name.toStdString());
}

// The widget's rectangle in the window's coordinates.
QRect in_window(const QWidget* w) {
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

bool laid_out_by(const QLayout* layout, const QWidget* w) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == w) return true;
        if (item->layout() && laid_out_by(item->layout(), w)) return true;
    }
    return false;
}

// The least a layout may give the widget without cutting it.
QSize least(const QWidget* w) {
    const QSize hint = w->minimumSizeHint(), set = w->minimumSize(), size = w->sizeHint();
    const QSizePolicy policy = w->sizePolicy();
    auto one = [](int set, int hint, int size, QSizePolicy::Policy p) {
        if (set > 0) return set;
        if (p == QSizePolicy::Ignored) return 0;
        return (p & QSizePolicy::ShrinkFlag) ? hint : std::max(hint, size);
    };
    return {one(set.width(), hint.width(), size.width(), policy.horizontalPolicy()),
            one(set.height(), hint.height(), size.height(), policy.verticalPolicy())};
}

// Every widget a layout places, shown under `root`, that got less than its least.
std::vector<std::string> squeezed(const QWidget& root) {
    std::vector<std::string> out;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&root) || !w->parentWidget() || !w->parentWidget()->layout() ||
            !laid_out_by(w->parentWidget()->layout(), w))
            continue;
        const QSize need = least(w);
        if (w->width() < need.width() || w->height() < need.height())
            out.push_back(w->metaObject()->className() + std::string(" ") +
                          w->objectName().toStdString() + " " + std::to_string(w->width()) + "x" +
                          std::to_string(w->height()) + " < " + std::to_string(need.width()) + "x" +
                          std::to_string(need.height()));
    }
    return out;
}

unsigned short free_port() {
    net::SseServer probe(0, {});
    return probe.port();
}

nlohmann::json saved() {
    return nlohmann::json::parse(read_file(SETTINGS_PATH()).value_or("null"));
}

// Keeps a picture of the window when NORVALE_SHOT_DIR names a folder.
void shot(QWidget& window, const std::string& name) {
    const char* dir = std::getenv("NORVALE_SHOT_DIR");
    if (dir && *dir)
        window.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// Lets a layout's change reach the window: each level posts to the next.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// A panel in `lang` on fresh settings, shown on `screen`.
std::unique_ptr<MainWindow> open_panel(const char* lang, QScreen* screen, bool broadcast_live) {
    std::filesystem::remove_all(SETTINGS_PATH());
    install_credential_store(make_memory_store());
    set_lang(lang);
    auto w = std::make_unique<MainWindow>(User{"uid-1", "kim@example.com", "id", "rt", 0});
    w->set_broadcast_live(broadcast_live);
    w->setScreen(screen);
    w->move(screen->geometry().topLeft() + QPoint(40, 40));
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    settle();
    return w;
}

struct Screen {
    const char* name;
    // What a desktop's top bar and a window manager's title bar leave of its height.
    int usable_height;
    bool log_whole;  // the settings and the log's 160 px show whole there
};

class PanelFitTest : public ::testing::TestWithParam<std::tuple<Screen, const char*>> {
  protected:
    void SetUp() override {
        screen = screen_named(std::get<0>(GetParam()).name);
        // With the line of what is on, which takes a row of its own.
        w = open_panel(std::get<1>(GetParam()), screen, true);
    }
    void TearDown() override {
        w.reset();
        set_lang("ko");
    }

    // Start and at least five lines of the log inside the window, and no
    // widget given less than it needs.
    void expect_start_and_log_shown() const {
        const auto* log = widget<LogPane>(*w, "log");
        const QRect inside = w->rect();
        EXPECT_TRUE(inside.contains(in_window(widget<QPushButton>(*w, "btn_start"))));
        EXPECT_TRUE(inside.contains(in_window(log)));
        EXPECT_GE(log->viewport()->height(), LogPane::MIN_LINES * log->fontMetrics().lineSpacing());
        EXPECT_EQ(squeezed(*w), std::vector<std::string>{});
    }

    QScreen* screen = nullptr;
    std::unique_ptr<MainWindow> w;
};

TEST_P(PanelFitTest, MainViewFitsWithStartAndFiveLinesOfTheLog) {
    const auto& [screen_case, lang] = GetParam();
    SCOPED_TRACE(std::string(screen_case.name) + " " + lang);
    const auto* log = widget<LogPane>(*w, "log");
    const auto* settings = widget<MainView>(*w, "main_view")->scroll();
    ASSERT_TRUE(widget<SharingStatus>(*w, "lbl_sharing")->isVisible());

    // As the program sizes it for the screen.
    EXPECT_TRUE(screen->availableGeometry().contains(w->frameGeometry()))
        << w->frameGeometry().x() << "," << w->frameGeometry().y() << " "
        << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    const int natural = w->height();

    // In what a desktop leaves of the screen's height.
    w->resize(w->width(), std::min(w->height(), screen_case.usable_height));
    settle();
    std::cout << screen_case.name << " " << lang << ": window " << w->width() << "x" << w->height()
              << " (as fitted " << natural << "), log " << log->height() << ", settings "
              << settings->height() << " of " << settings->needed_height() << "\n";
    expect_start_and_log_shown();
    if (screen_case.log_whole) {
        EXPECT_EQ(settings->verticalScrollBar()->maximum(), 0) << "the settings are shown whole";
        EXPECT_EQ(log->height(), LogPane::PREFERRED_HEIGHT);
    }

    // Made as short as it goes, the settings scroll and nothing below them is cut.
    w->resize(w->width(), 0);
    settle();
    EXPECT_EQ(w->height(), w->minimumHeight());
    std::cout << "  shortest: " << w->height() << ", log " << log->height() << ", settings "
              << settings->height() << "\n";
    expect_start_and_log_shown();
    EXPECT_GT(settings->verticalScrollBar()->maximum(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, PanelFitTest,
                         ::testing::Combine(::testing::Values(Screen{"laptop", 768 - 60, true},
                                                              Screen{"projector", 720 - 60, true},
                                                              Screen{"netbook", 600 - 60, false}),
                                            ::testing::Values("en", "ko")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param);
                         });

class SharingPanelTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        screen = screen_named("laptop");
        w = open_panel(GetParam(), screen, false);
    }
    void TearDown() override {
        if (w) w->close();
        w.reset();
        set_lang("ko");
    }

    QScreen* screen = nullptr;
    std::unique_ptr<MainWindow> w;
};

// The sharing panel opens beside the main view from the button row, which keeps
// its size; at 1366x768 the window still fits, and it gives the width back.
TEST_P(SharingPanelTest, OpensBesideTheMainViewAndFits) {
    const char* lang = GetParam();
    auto* sharing = widget<SharingPanel>(*w, "sharing");
    auto* view = widget<MainView>(*w, "main_view");
    EXPECT_FALSE(sharing->isVisible());
    shot(*w, std::string("panel-main-") + lang);
    const QSize before = w->size(), view_before = view->size();

    widget<QPushButton>(*w, "btn_sharing")->click();
    settle();
    ASSERT_TRUE(sharing->isVisible());
    EXPECT_EQ(view->size(), view_before);
    EXPECT_TRUE(screen->availableGeometry().contains(w->frameGeometry()))
        << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    EXPECT_EQ(squeezed(*w), std::vector<std::string>{});
    // Each of its controls is there, and not in the main view.
    for (const char* name : {"chk_capage", "sp_capage_port", "lbl_capage_url", "btn_capage_copy",
                             "chk_audience", "cb_audience_if", "sp_audience_port",
                             "lbl_audience_url", "btn_audience_qr", "extra_langs", "chk_lang_ja"}) {
        EXPECT_TRUE(sharing->findChild<QWidget*>(name)) << name;
        EXPECT_FALSE(view->findChild<QWidget*>(name)) << name;
    }
    std::cout << lang << ": with the sharing panel " << w->width() << "x" << w->height() << "\n";
    shot(*w, std::string("panel-sharing-") + lang);

    widget<QPushButton>(*w, "btn_sharing")->click();
    settle();
    EXPECT_FALSE(sharing->isVisible());
    EXPECT_EQ(w->size(), before);

    // A window at the screen's right edge moves left to make room.
    const QRect room = screen->availableGeometry();
    w->move(room.right() + 1 - w->frameGeometry().width(), w->y());
    settle();
    w->show_sharing(true);
    settle();
    EXPECT_TRUE(room.contains(w->frameGeometry()))
        << w->frameGeometry().x() << "," << w->frameGeometry().y() << " "
        << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    EXPECT_EQ(view->size(), view_before);
}

// The sharing panel's choices go to the settings file and come back in the
// next panel; the extra languages are locked during a run as before.
TEST_P(SharingPanelTest, ChoicesAreSavedAndLoaded) {
    const unsigned short port = free_port();
    w->show_sharing(true);
    widget<QSpinBox>(*w, "sp_capage_port")->setValue(port);
    widget<QCheckBox>(*w, "chk_capage")->click();
    widget<QCheckBox>(*w, "chk_lang_ja")->click();
    ASSERT_TRUE(test::process_until([] {
        const auto file = saved();
        return file.is_object() &&
               file.value("extra_target_langs", nlohmann::json()) == nlohmann::json::array({"ja"});
    })) << saved().dump();
    EXPECT_EQ(saved()["caption_page_port"], port);
    w->close();
    w.reset();

    auto again = std::make_unique<MainWindow>(User{"uid-1", "kim@example.com", "id", "rt", 0});
    EXPECT_TRUE(widget<QCheckBox>(*again, "chk_lang_ja")->isChecked());
    EXPECT_TRUE(widget<QCheckBox>(*again, "chk_capage")->isChecked());
    EXPECT_EQ(widget<QSpinBox>(*again, "sp_capage_port")->value(), port);
    EXPECT_TRUE(widget<SharingPanel>(*again, "sharing")->isHidden()) << "opens closed";
    again->close();
}

// The main view's line tells what reaches the audience while the sharing
// panel is closed: each page's viewers as they come and go, and a broadcast.
TEST_P(SharingPanelTest, StatusLineFollowsViewersAndBroadcast) {
    const char* lang = GetParam();
    auto* status = widget<SharingStatus>(*w, "lbl_sharing");
    EXPECT_FALSE(status->isVisible());
    const bool en = std::string(lang) == "en";
    auto shows = [&](const char* en_text, const char* ko_text) {
        const QString want = QString::fromUtf8(en ? en_text : ko_text);
        const bool ok = test::process_until([&] { return status->text() == want; });
        EXPECT_TRUE(ok) << status->text().toStdString() << " / " << want.toStdString();
        return ok;
    };

    const unsigned short port = free_port();
    widget<QSpinBox>(*w, "sp_capage_port")->setValue(port);
    widget<QCheckBox>(*w, "chk_capage")->click();
    ASSERT_TRUE(status->isVisible());
    shows("● Caption page: 0 viewers", "● 자막 페이지: 0명 시청");
    {
        test::HttpProbe viewer(port);
        ASSERT_TRUE(viewer.get("/events", "127.0.0.1:" + std::to_string(port)));
        shows("● Caption page: 1 viewer", "● 자막 페이지: 1명 시청");
        test::HttpProbe second(port);
        ASSERT_TRUE(second.get("/events", "127.0.0.1:" + std::to_string(port)));
        shows("● Caption page: 2 viewers", "● 자막 페이지: 2명 시청");
    }
    shows("● Caption page: 0 viewers", "● 자막 페이지: 0명 시청");

    auto* interfaces = widget<QComboBox>(*w, "cb_audience_if");
    const int lo = interfaces->findText("127.0.0.1", Qt::MatchEndsWith);
    ASSERT_GE(lo, 0);
    interfaces->setCurrentIndex(lo);
    widget<QSpinBox>(*w, "sp_audience_port")->setValue(free_port());
    widget<QCheckBox>(*w, "chk_audience")->click();
    shows("● Caption page: 0 viewers · Audience page: 0 viewers",
          "● 자막 페이지: 0명 시청 · 청중 페이지: 0명 시청");
    w->set_broadcast_live(true);
    shows("● Caption page: 0 viewers · Audience page: 0 viewers · Broadcast: on",
          "● 자막 페이지: 0명 시청 · 청중 페이지: 0명 시청 · 방송: 켜짐");

    widget<QCheckBox>(*w, "chk_capage")->click();
    widget<QCheckBox>(*w, "chk_audience")->click();
    shows("● Broadcast: on", "● 방송: 켜짐");
    EXPECT_TRUE(status->isVisible());
    w->set_broadcast_live(false);
    EXPECT_FALSE(status->isVisible());
}

// Tab goes through the main view top to bottom, Start just before the log,
// then through the sharing panel when it is open, and round to the account row.
TEST_P(SharingPanelTest, TabOrderFollowsTheLayout) {
    w->show_sharing(true);
    settle();
    std::vector<std::string> want{
        "cb_uilang",       "cb_mic",         "btn_refresh_mic", "cb_src",
        "btn_glossary",    "cb_tgt",         "cb_screen",       "btn_refresh_screen",
        "cb_pos",          "sp_font",        "sp_lines",        "sl_opacity",
        "sp_clear",        "sp_pause",       "chk_src",         "btn_preview",
        "btn_subtitle",    "btn_sharing",    "btn_start",       "log",
        "chk_capage",      "sp_capage_port", "chk_audience",    "cb_audience_if",
        "sp_audience_port"};
    for (const auto& lang : LANGUAGES)  // the caption language's own box is off
        if (lang.code != w->settings().target_lang)
            want.push_back("chk_lang_" + std::string(lang.code));
    want.push_back("btn_logout");

    std::vector<std::string> order;
    QWidget* first = widget<QWidget>(*w, "cb_uilang");
    QWidget* at = first;
    do {
        // A spin box's line edit is its own part of one stop.
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(w.get()) && at->isEnabled() &&
            !at->objectName().startsWith("qt_"))
            order.push_back(at->objectName().isEmpty() ? at->metaObject()->className()
                                                       : at->objectName().toStdString());
        at = at->nextInFocusChain();
    } while (at != first && order.size() < 200);
    EXPECT_EQ(order, want);
}

INSTANTIATE_TEST_SUITE_P(Languages, SharingPanelTest, ::testing::Values("en", "ko"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace norvale
