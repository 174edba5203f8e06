// The caption overlay under a Wayland compositor with Xwayland: weston, nested
// in the test session's X display so that a real pointer click goes through
// the compositor. The overlay must show above a Wayland window (weston-eventdemo,
// which logs its clicks) also once that window is clicked and active, and let
// a click on it through to an X11 window below (xev). weston itself gives a
// click on an Xwayland window to that window whatever its input shape, so a
// Wayland window below an overlay gets no click there (GNOME's and KDE's
// compositors apply the shape).
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <fstream>
#include <regex>

#include "app/fileio.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace norvale::e2e;
namespace fs = std::filesystem;

constexpr int OUTPUT_W = 1280, OUTPUT_H = 720;

struct Process {
    pid_t pid = -1;
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

int open_log(const fs::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string text_of(const fs::path& file) {
    return norvale::read_file(file).value_or("");
}

class OverlayUnderWayland : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X display";
        ASSERT_FALSE(run("command -v weston weston-eventdemo").empty())
            << "weston is missing (scripts/setup.sh installs it)";
    }

    // The compositor's output as drawn into its window on the session's display.
    QImage output() const {
        const auto file = dir.path() / "output.png";
        if (!App::screenshot(file, weston_window)) return {};
        return QImage(QString::fromStdString(file.string()))
            .copy(0, 0, OUTPUT_W, OUTPUT_H)
            .convertToFormat(QImage::Format_RGB32);
    }

    static bool red(QRgb p) { return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60; }
    static bool dark(QRgb p) { return qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90; }
    static bool white(QRgb p) { return qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230; }

    // The overlay's dark caption box covers the point (over a red or white
    // window) and holds white text.
    static bool overlay_shows(const QImage& image, const QRect& box, QPoint inside) {
        if (image.isNull() || !dark(image.pixel(inside))) return false;
        int text = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) text += white(image.pixel(x, y));
        return text > 200;
    }

    void keep(const std::string& name) const {
        const char* folder = std::getenv("NORVALE_SHOT_DIR");
        if (folder && *folder) output().save(QString::fromStdString(fs::path(folder) / name));
    }

    // weston's X11 back end learns where the pointer is from its window's
    // EnterNotify and only follows relative motion after that: a pointer that
    // was already inside when the compositor's window appeared (the display's
    // centre, at a session's start) clicks at (0, 0). So it leaves the window
    // (to the display's far corner, outside the output) and enters it again.
    void click_at(QPoint at) const {
        run("xdotool getdisplaygeometry | { read w h; xdotool mousemove $((w - 1)) $((h - 1)); }; "
            "xdotool mousemove --window " +
            weston_window + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
            " click 1");
    }
    static std::string pressed_at(QPoint at) {
        return "button: 272, state: pressed, x: " + std::to_string(at.x()) +
               ", y: " + std::to_string(at.y());
    }

    norvale::test::TempDir dir;
    std::string weston_window;
};

TEST_F(OverlayUnderWayland, StaysAboveTheActiveWindowAndLetsClicksThroughToX11) {
    std::ofstream(dir.path() / "weston.ini")
        << "[core]\nidle-time=0\n[shell]\npanel-position=none\n";
    const std::string socket = "norvale-wl-" + std::to_string(::getpid());
    Process weston, demo, probe;
    const int weston_log = open_log(dir.path() / "weston.log");
    weston.pid =
        spawn({"weston", "--config=" + (dir.path() / "weston.ini").string(),
               "--backend=x11-backend.so", "--use-pixman", "--width=" + std::to_string(OUTPUT_W),
               "--height=" + std::to_string(OUTPUT_H), "--xwayland", "--socket=" + socket},
              {}, weston_log, {}, weston_log);
    ::close(weston_log);
    std::smatch m;
    std::string xwayland;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto log = text_of(dir.path() / "weston.log");
            if (!std::regex_search(log, m, std::regex("xserver listening on display (:[0-9]+)")))
                return false;
            xwayland = m[1];
            return true;
        },
        15s))
        << text_of(dir.path() / "weston.log");
    // Its window carries a _NET_WM_NAME only: found by its class.
    ASSERT_TRUE(wait_until(
        [&] {
            weston_window = run("xdotool search --class 'Weston Compositor' 2>/dev/null");
            weston_window = weston_window.substr(0, weston_window.find('\n'));
            return !weston_window.empty();
        },
        15s));

    // A Wayland window over the whole output; its red square marks it on screen.
    const int demo_log = open_log(dir.path() / "eventdemo.log");
    demo.pid = spawn({"stdbuf", "-oL", "weston-eventdemo", "-w", std::to_string(OUTPUT_W), "-h",
                      std::to_string(OUTPUT_H), "-b", "--log-button"},
                     {{"WAYLAND_DISPLAY", socket}}, demo_log, {"DISPLAY"}, demo_log);
    ::close(demo_log);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto o = output();
            return !o.isNull() && red(o.pixel(640, 300));
        },
        15s))
        << "weston-eventdemo did not show: " << text_of(dir.path() / "eventdemo.log");

    // weston starts Xwayland at the first X client; a window mapped before its
    // window manager is up stays unseen, which a desktop's compositor avoids by
    // running Xwayland with the session.
    run("DISPLAY=" + xwayland + " xprop -root >/dev/null 2>&1");
    ASSERT_TRUE(wait_until(
        [&] { return text_of(dir.path() / "weston.log").find("created wm") != std::string::npos; },
        15s))
        << text_of(dir.path() / "weston.log");

    // The overlay, started as the program starts: Wayland session, Xwayland beside it.
    const int probe_log = open_log(dir.path() / "probe.log");
    probe.pid =
        spawn({NORVALE_OVERLAY_PROBE},
              {{"WAYLAND_DISPLAY", socket}, {"DISPLAY", xwayland}, {"XDG_SESSION_TYPE", "wayland"}},
              probe_log, {"QT_QPA_PLATFORM"}, probe_log);
    ::close(probe_log);
    std::smatch g;
    std::string probe_out;
    ASSERT_TRUE(wait_until(
        [&] {
            probe_out = text_of(dir.path() / "probe.log");
            return std::regex_search(probe_out, g,
                                     std::regex("geometry (-?\\d+) (-?\\d+) (\\d+) (\\d+)"));
        },
        15s))
        << probe_out;
    EXPECT_NE(probe_out.find("platform xcb"), std::string::npos) << probe_out;
    const QRect strip(std::stoi(g[1]), std::stoi(g[2]), std::stoi(g[3]), std::stoi(g[4]));
    // The probe's caption box (top strip, 200 px margin) lies across the red
    // square: 10 px below the window's top, about 90 px high.
    const QRect box(strip.left() + 60, strip.top() + 10, strip.width() - 120, 90);
    const QPoint beside_text(330, strip.top() + 11);  // the box's edge, over the square
    const bool shows = wait_until([&] { return overlay_shows(output(), box, beside_text); }, 15s);
    keep("wayland-overlay.png");
    ASSERT_TRUE(shows) << "the overlay is not above the Wayland window; " << probe_out;

    // A click on the Wayland window outside the overlay makes it the active,
    // raised window; the captions stay above it.
    const QPoint on_demo(640, strip.top() - 10);  // above the overlay's window
    click_at(on_demo);
    EXPECT_TRUE(wait_until(
        [&] {
            return text_of(dir.path() / "eventdemo.log").find(pressed_at(on_demo)) !=
                   std::string::npos;
        },
        5s))
        << text_of(dir.path() / "eventdemo.log");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(overlay_shows(output(), box, beside_text)) << "the overlay sank below";
    keep("wayland-overlay-above-active.png");

    // An X11 window below the captions gets a click on them, and stays below.
    const int xev_log = open_log(dir.path() / "xev.log");
    Process xev;
    xev.pid = spawn({"stdbuf", "-oL", "xev", "-geometry", "1200x600", "-event", "button"},
                    {{"DISPLAY", xwayland}}, xev_log, {"WAYLAND_DISPLAY"}, xev_log);
    ::close(xev_log);
    std::string xev_place;
    ASSERT_TRUE(wait_until(
        [&] {
            xev_place = run("DISPLAY=" + xwayland +
                            " xdotool search --name 'Event Tester' getwindowgeometry 2>/dev/null");
            return xev_place.find("Position") != std::string::npos;
        },
        10s));
    std::smatch p;
    ASSERT_TRUE(std::regex_search(xev_place, p, std::regex("Position: (\\d+),(\\d+)")))
        << xev_place;
    const QRect xev_rect(std::stoi(p[1]), std::stoi(p[2]), 1200, 600);
    const QRect target = xev_rect.intersected(box);
    ASSERT_FALSE(target.isEmpty()) << xev_place;
    // Away from the pointer, which the compositor draws where the last click was.
    const QPoint over_xev = beside_text;
    ASSERT_TRUE(xev_rect.contains(over_xev)) << xev_place;
    const bool above_xev = wait_until([&] { return overlay_shows(output(), box, over_xev); }, 10s);
    keep("wayland-overlay-x11-mapped.png");
    ASSERT_TRUE(above_xev) << "the overlay is not above the X11 window; " << xev_place;
    click_at(target.center());
    EXPECT_TRUE(wait_until(
        [&] { return text_of(dir.path() / "xev.log").find("ButtonPress") != std::string::npos; },
        5s))
        << "the click on the captions did not reach the X11 window below";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(overlay_shows(output(), box, over_xev))
        << "the overlay sank below the clicked X11 window";
    keep("wayland-overlay-over-x11.png");
}

}  // namespace
