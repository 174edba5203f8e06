// The panel's audience page switch: off at start, a network and a port, the
// address with its QR code while it is on, the caption board's captions on it, and
// a new address at every start. Loopback's entry stands for the room's network.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/i18n.h"
#include "net/sse_server.h"
#include "tests/support/http_probe.h"
#include "tests/support/qr_decode.h"
#include "tests/support/qt_app.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/caption_board.h"
#include "ui/caption_page_panel.h"
#include "ui/qr_screen.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using test::HttpProbe;
using test::widget;

// Drives a CaptionPagePanel through its named widgets and checks what HTTP clients on loopback
// then receive. The fixture builds the caption boards from one Settings object and the panel from
// both, so a caption added to a board travels through the panel's servers to the HttpProbe viewers
// as server-sent events. Switching a page on or off takes effect within setChecked, but network
// traffic does not: tests wait for it in process_until, whose condition pumps the probes. A viewer
// must be counted as connected, or have its opening events, before captions are added, or they
// could reach it inside the opening state instead of as events of their own.
[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

class AudiencePanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_lang("en");
        // Set before the boards are built: until set_languages is called they hold the settings'
        // caption language, so this is what makes "de" a valid board in the first test.
        settings.target_lang = "de";
        settings.screen_index = 1;  // the overlay's monitor: the second
        boards = std::make_unique<CaptionBoards>(settings);
        panel = std::make_unique<CaptionPagePanel>(settings, *boards);
        // Connected before any switch is touched, so messages from the first start on are
        // collected, one per line.
        QObject::connect(panel.get(), &CaptionPagePanel::log,
                         [this](const QString& line) { log += line + "\n"; });
        // An entry ends with its address, so the match ignores the interface name in front of it.
        // findText gives -1 when nothing matches, and the assert then ends the setup before a
        // wrong network is chosen.
        const int lo =
            widget<QComboBox>(*panel, "cb_audience_if")->findText("127.0.0.1", Qt::MatchEndsWith);
        ASSERT_GE(lo, 0);
        widget<QComboBox>(*panel, "cb_audience_if")->setCurrentIndex(lo);
        widget<QSpinBox>(*panel, "sp_audience_port")->setValue(free_port());
    }

    static unsigned short free_port() {
        // Port 0 lets the system pick an unused port. The probe server goes away on return, which
        // leaves the number free for the panel to bind.
        net::SseServer probe(0, {});
        return probe.port();
    }

    // The part of the URL after "http://host:port".
    static std::string path_of(const QString& url) {
        const auto u = url.toStdString();
        return u.substr(u.find('/', 7));
    }
    std::string host() const {
        // Read from the spin box at each call, so the Host value follows the port the panel is set
        // to.
        return "127.0.0.1:" + std::to_string(widget<QSpinBox>(*panel, "sp_audience_port")->value());
    }

    // Members are destroyed in reverse order, so the panel goes before the boards and the settings
    // it was built from.
    Settings settings;
    std::unique_ptr<CaptionBoards> boards;
    std::unique_ptr<CaptionPagePanel> panel;
    QString log;
};

TEST_F(AudiencePanelTest, OnShowsTheAddressAndItsCodeAndServesTheBoardsCaptions) {
    EXPECT_EQ(widget<QCheckBox>(*panel, "chk_audience")->text(), "Audience page");
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_audience")->isChecked());
    EXPECT_EQ(panel->audience(), nullptr);
    EXPECT_TRUE(widget<QLabel>(*panel, "lbl_audience_url")->text().isEmpty());

    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    // No wait is needed: the server has to exist as soon as setChecked returns. The assert guards
    // the dereferences below.
    ASSERT_NE(panel->audience(), nullptr);
    const QString url = widget<QLabel>(*panel, "lbl_audience_url")->text();
    EXPECT_EQ(url.toStdString(), panel->audience()->url());
    EXPECT_TRUE(url.startsWith(QString::fromStdString("http://" + host() + "/")))
        << url.toStdString();
    // Decodes the pixels the label really shows, so a code drawn too small or from another address
    // fails here.
    const QImage qr = widget<QLabel>(*panel, "lbl_audience_qr")->pixmap().toImage();
    EXPECT_EQ(test::decode_qr(qr), url.toStdString());
    // Pictures are kept only when the variable is set and not empty. The panel is never shown, so
    // it gets an explicit size before the grab.
    if (const char* dir = std::getenv("NORVALE_SHOT_DIR"); dir && *dir) {
        panel->resize(560, panel->sizeHint().height());
        panel->grab().save(QString(dir) + "/audience_panel.png");
    }
    // The log tells where, never the address with its token.
    EXPECT_TRUE(
        log.contains("[Audience page] Serving captions on lo (127.0.0.1), port " +
                     QString::number(widget<QSpinBox>(*panel, "sp_audience_port")->value())))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromStdString(panel->audience()->server().token())));

    HttpProbe viewer(widget<QSpinBox>(*panel, "sp_audience_port")->value());
    // Without a lang value the stream carries the caption language, here "de", the language the
    // caption below is added in.
    viewer.get(path_of(url) + "events", host());
    ASSERT_TRUE(test::process_until([&] {
        viewer.pump();
        return viewer.events().size() >= 2;  // the state and the languages
    }));
    boards->add("de", QString::fromUtf8("안녕하세요"), "Guten Tag");
    ASSERT_TRUE(test::process_until([&] {
        viewer.pump();
        return viewer.events().size() >= 3;
    })) << viewer.data();
    // Index 2 because the two opening events waited for above hold places 0 and 1.
    const auto line = viewer.events()[2];
    EXPECT_EQ(line.name, "line");
    EXPECT_EQ(nlohmann::json::parse(line.data)["translated"], "Guten Tag");

    // The code full screen on the overlay's monitor, readable from there.
    ASSERT_TRUE(widget<QPushButton>(*panel, "btn_audience_qr")->isEnabled());
    // click() does nothing on a disabled button, hence the assert on isEnabled first.
    widget<QPushButton>(*panel, "btn_audience_qr")->click();
    ASSERT_NE(panel->qr_screen(), nullptr);
    EXPECT_TRUE(panel->qr_screen()->isVisible());
    // Screen 1 is the screen_index from SetUp; the two-screen setup makes it differ from the
    // primary one.
    EXPECT_EQ(panel->qr_screen()->geometry(), QGuiApplication::screens()[1]->geometry());
    const QImage full = panel->qr_screen()->grab().toImage();
    EXPECT_EQ(test::decode_qr(full), url.toStdString());
    if (const char* dir = std::getenv("NORVALE_SHOT_DIR"); dir && *dir)
        full.save(QString(dir) + "/audience_qr_screen.png");

    // Off: the address is dead and its code gone. On again: a new address.
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(false);
    EXPECT_EQ(panel->audience(), nullptr);
    EXPECT_EQ(panel->qr_screen(), nullptr);
    EXPECT_FALSE(widget<QPushButton>(*panel, "btn_audience_qr")->isEnabled());
    EXPECT_TRUE(widget<QLabel>(*panel, "lbl_audience_url")->text().isEmpty());
    // A viewer still connected must be cut off too, not just new requests refused.
    EXPECT_TRUE(viewer.closed_within(5s));
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    ASSERT_NE(panel->audience(), nullptr);
    // Network and port have not changed, so only the path can make the two addresses differ.
    EXPECT_NE(widget<QLabel>(*panel, "lbl_audience_url")->text(), url);
    HttpProbe stale(widget<QSpinBox>(*panel, "sp_audience_port")->value());
    // The old path is asked of the new server on the same port, so the 404 comes from the path and
    // not from a refused connection.
    stale.get(path_of(url), host());
    stale.read_all();
    EXPECT_EQ(stale.status(), 404);
    panel->shutdown();
    EXPECT_EQ(panel->audience(), nullptr);
}

// Each of the run's languages on both pages: the caption language's by default and by
// name, the extra ones by name, the partial line in every one; a language the
// run doesn't have is 404.
TEST_F(AudiencePanelTest, EveryLanguageOfTheRunOnBothPages) {
    settings.extra_target_langs = {"fr", "ja"};
    // The boards were built before the extra languages were set and take them over only through
    // this call. caption_languages puts the caption language first, which gives the order de, fr,
    // ja.
    boards->set_languages(caption_languages(settings));
    widget<QSpinBox>(*panel, "sp_capage_port")->setValue(free_port());
    widget<QCheckBox>(*panel, "chk_capage")->setChecked(true);
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    ASSERT_NE(panel->server(), nullptr);
    ASSERT_NE(panel->audience(), nullptr);
    EXPECT_EQ(panel->audience()->langs(), (std::vector<std::string>{"de", "fr", "ja"}));

    const auto loopback = widget<QSpinBox>(*panel, "sp_capage_port")->value();
    const std::string audience = path_of(QString::fromStdString(panel->audience()->url()));
    // One connected client and the single translation it should see; the text also labels failures
    // in the loop below.
    struct Viewer {
        std::unique_ptr<HttpProbe> probe;
        std::string expected;  // the translation its language gets
    };
    std::vector<Viewer> viewers;
    for (const auto& [query, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", "Guten Tag"}, {"?lang=de", "Guten Tag"}, {"?lang=ja", "こんにちは"}}) {
        viewers.push_back({std::make_unique<HttpProbe>(loopback), expected});
        viewers.back().probe->get("/events" + query, "127.0.0.1:" + std::to_string(loopback));
    }
    viewers.push_back(
        {std::make_unique<HttpProbe>(widget<QSpinBox>(*panel, "sp_audience_port")->value()),
         "Bonjour"});
    viewers.back().probe->get(audience + "events?lang=fr", host());
    // All four must be connected before the first caption. One that joined later would find it in
    // its state event, and the loop below counts only line and partial events.
    ASSERT_TRUE(test::process_until([&] {
        for (auto& v : viewers) v.probe->pump();
        return panel->server()->viewers() == 3 && panel->audience()->server().viewers() == 1;
    }));

    // Goes to every board at once, and before the captions, since adding a caption ends the
    // partial text on its board.
    boards->set_partial("Hello");
    boards->add("de", "Hello", "Guten Tag");
    boards->add("fr", "Hello", "Bonjour");
    boards->add("ja", "Hello", "こんにちは");
    EXPECT_EQ(boards->add("ko", "Hello", "안녕하세요"), 0u);  // not a language of the run
    for (auto& v : viewers) {
        SCOPED_TRACE(v.expected);
        std::vector<std::string> lines, partials;
        ASSERT_TRUE(test::process_until([&] {
            v.probe->pump();
            // events() returns everything received so far, so both lists are rebuilt on each
            // round; otherwise the same line would be counted again.
            lines.clear();
            partials.clear();
            for (const auto& e : v.probe->events()) {
                if (e.name == "line") lines.push_back(nlohmann::json::parse(e.data)["translated"]);
                if (e.name == "partial") partials.push_back(e.data);
            }
            return !lines.empty() && !partials.empty();
        })) << v.probe->data();
        // Exactly one line: the Japanese viewer must get neither "Guten Tag" nor "Bonjour", though
        // both were added before its own caption.
        EXPECT_EQ(lines, std::vector<std::string>{v.expected});
    }

    HttpProbe other(loopback);
    other.get("/events?lang=ko", "127.0.0.1:" + std::to_string(loopback));
    other.read_all();
    EXPECT_EQ(other.status(), 404);

    // The next run's languages reach the open audience page.
    settings.extra_target_langs = {"ja", "es"};
    // The page stays on throughout: French goes and Spanish comes without a restart.
    boards->set_languages(caption_languages(settings));
    EXPECT_EQ(panel->audience()->langs(), (std::vector<std::string>{"de", "ja", "es"}));
    panel->shutdown();
}

TEST_F(AudiencePanelTest, ATakenPortIsLoggedAndTheBoxGoesOff) {
    // Holds the port for the whole test, so the panel's own attempt to bind it has to fail.
    net::SseServer squatter(
        static_cast<unsigned short>(widget<QSpinBox>(*panel, "sp_audience_port")->value()), {});
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    EXPECT_EQ(panel->audience(), nullptr);
    // The box must fall back by itself, so that it never shows a page as on while audience() is
    // null.
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_audience")->isChecked());
    EXPECT_TRUE(log.contains("[Audience page] Can't open 127.0.0.1:")) << log.toStdString();
}

}  // namespace
}  // namespace norvale
