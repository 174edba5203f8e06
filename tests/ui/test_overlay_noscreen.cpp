// The overlay when Qt reports no screen at all: it must not crash, and it stays
// hidden until a screen appears. Screens come and go through the offscreen
// platform's configuration.
#include <gtest/gtest.h>
#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScreen>

#include "tests/support/board_overlay.h"
#include "tests/ui/offscreen_app.h"
#include "ui/overlay.h"

namespace norvale {
namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/no_screens.json"));

void set_screens(const QJsonArray& screens) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    using SetConfiguration = void (*)(const QJsonObject&, QPlatformNativeInterface*);
    auto set = reinterpret_cast<SetConfiguration>(
        native->nativeResourceForIntegration("setConfiguration"));
    ASSERT_NE(set, nullptr);
    set(QJsonObject{{"synchronousWindowSystemEvents", true}, {"screens", screens}}, native);
    QCoreApplication::processEvents();
}

QJsonObject screen(const char* name, int width, int height) {
    return {{"name", name}, {"x", 0}, {"y", 0}, {"width", width}, {"height", height}};
}

TEST(CaptionOverlayWithoutScreens, StaysHiddenUntilAScreenAppears) {
    ASSERT_TRUE(QGuiApplication::screens().isEmpty());
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o.show();
    EXPECT_FALSE(o.isVisible());
    o_view.add_line("안녕하세요", "Hello");
    o_view.set_partial("다음");
    o.refresh_settings();
    o.repaint();
    EXPECT_FALSE(o.isVisible());

    set_screens({screen("one", 1600, 900)});
    ASSERT_EQ(QGuiApplication::screens().size(), 1);
    EXPECT_TRUE(o.isVisible());
    EXPECT_EQ(o.geometry(), QRect(0, 900 - 212 - 40, 1600, 212));

    // The last screen goes away: hidden again, and back with the next screen.
    set_screens({});
    EXPECT_FALSE(o.isVisible());
    o.refresh_settings();
    set_screens({screen("two", 1280, 720)});
    EXPECT_TRUE(o.isVisible());
    EXPECT_EQ(o.geometry(), QRect(0, 720 - 212 - 40, 1280, 212));

    // Hidden by its owner, it stays hidden whatever the screens do.
    o.hide();
    set_screens({});
    set_screens({screen("three", 1280, 720)});
    EXPECT_FALSE(o.isVisible());
}

}  // namespace
}  // namespace norvale
