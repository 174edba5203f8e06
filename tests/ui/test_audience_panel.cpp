// The panel's audience page switch: off at start, a network and a port, the
// address with its QR code while it is on, the overlay's captions on it, and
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
#include "ui/caption_page_panel.h"
#include "ui/overlay.h"
#include "ui/qr_screen.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using test::HttpProbe;
using test::widget;

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

class AudiencePanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_lang("en");
        settings.target_lang = "de";
        settings.screen_index = 1;  // the overlay's monitor: the second
        panel = std::make_unique<CaptionPagePanel>(settings);
        QObject::connect(panel.get(), &CaptionPagePanel::log,
                         [this](const QString& line) { log += line + "\n"; });
        const int lo =
            widget<QComboBox>(*panel, "cb_audience_if")->findText("127.0.0.1", Qt::MatchEndsWith);
        ASSERT_GE(lo, 0);
        widget<QComboBox>(*panel, "cb_audience_if")->setCurrentIndex(lo);
        widget<QSpinBox>(*panel, "sp_audience_port")->setValue(free_port());
    }

    static unsigned short free_port() {
        net::SseServer probe(0, {});
        return probe.port();
    }

    // The part of the URL after "http://host:port".
    static std::string path_of(const QString& url) {
        const auto u = url.toStdString();
        return u.substr(u.find('/', 7));
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(widget<QSpinBox>(*panel, "sp_audience_port")->value());
    }

    Settings settings;
    std::unique_ptr<CaptionPagePanel> panel;
    QString log;
};

TEST_F(AudiencePanelTest, OnShowsTheAddressAndItsCodeAndServesTheOverlaysCaptions) {
    EXPECT_EQ(widget<QCheckBox>(*panel, "chk_audience")->text(), "Audience page");
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_audience")->isChecked());
    EXPECT_EQ(panel->audience(), nullptr);
    EXPECT_TRUE(widget<QLabel>(*panel, "lbl_audience_url")->text().isEmpty());

    CaptionOverlay overlay(settings);
    panel->follow(&overlay);
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    ASSERT_NE(panel->audience(), nullptr);
    const QString url = widget<QLabel>(*panel, "lbl_audience_url")->text();
    EXPECT_EQ(url.toStdString(), panel->audience()->url());
    EXPECT_TRUE(url.startsWith(QString::fromStdString("http://" + host() + "/")))
        << url.toStdString();
    const QImage qr = widget<QLabel>(*panel, "lbl_audience_qr")->pixmap().toImage();
    EXPECT_EQ(test::decode_qr(qr), url.toStdString());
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
    viewer.get(path_of(url) + "events", host());
    ASSERT_TRUE(test::process_until([&] {
        viewer.pump();
        return viewer.events().size() >= 2;  // the state and the languages
    }));
    overlay.add_line(QString::fromUtf8("안녕하세요"), "Guten Tag");
    ASSERT_TRUE(test::process_until([&] {
        viewer.pump();
        return viewer.events().size() >= 3;
    })) << viewer.data();
    const auto line = viewer.events()[2];
    EXPECT_EQ(line.name, "line");
    EXPECT_EQ(nlohmann::json::parse(line.data)["translated"], "Guten Tag");

    // The code full screen on the overlay's monitor, readable from there.
    ASSERT_TRUE(widget<QPushButton>(*panel, "btn_audience_qr")->isEnabled());
    widget<QPushButton>(*panel, "btn_audience_qr")->click();
    ASSERT_NE(panel->qr_screen(), nullptr);
    EXPECT_TRUE(panel->qr_screen()->isVisible());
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
    EXPECT_TRUE(viewer.closed_within(5s));
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    ASSERT_NE(panel->audience(), nullptr);
    EXPECT_NE(widget<QLabel>(*panel, "lbl_audience_url")->text(), url);
    HttpProbe stale(widget<QSpinBox>(*panel, "sp_audience_port")->value());
    stale.get(path_of(url), host());
    stale.read_all();
    EXPECT_EQ(stale.status(), 404);
    panel->shutdown();
    EXPECT_EQ(panel->audience(), nullptr);
}

TEST_F(AudiencePanelTest, ATakenPortIsLoggedAndTheBoxGoesOff) {
    net::SseServer squatter(
        static_cast<unsigned short>(widget<QSpinBox>(*panel, "sp_audience_port")->value()), {});
    widget<QCheckBox>(*panel, "chk_audience")->setChecked(true);
    EXPECT_EQ(panel->audience(), nullptr);
    EXPECT_FALSE(widget<QCheckBox>(*panel, "chk_audience")->isChecked());
    EXPECT_TRUE(log.contains("[Audience page] Can't open 127.0.0.1:")) << log.toStdString();
}

}  // namespace
}  // namespace norvale
