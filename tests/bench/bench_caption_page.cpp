// The caption page's figures, a plain program that prints them:
//   build/tests/bench/bench_caption_page [events] [viewers]
// - latency: a caption pair added to the caption board on the GUI thread (what
//   the control panel does on `translated`; the overlay and the page follow it) until its event has
//   arrived at each of the connected viewers (raw sockets read by another thread); p50/p99 over
//   every viewer and over the last viewer of each event;
// - memory: the resident memory the page adds, its server and the viewers'
//   streams included (the viewers' own sockets live in this process too).
// Runs on Qt's offscreen platform; needs no display.

#include <QApplication>
#include <QCheckBox>
#include <QSpinBox>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/sse_server.h"
#include "tests/bench/sse_readers.h"
#include "tests/support/board_overlay.h"
#include "tests/support/widgets.h"
#include "ui/caption_page_panel.h"

namespace {

using namespace norvale;
using namespace norvale::bench;
using norvale::test::widget;

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::size_t viewers = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 20;
    static char platform_flag[] = "-platform";
    static char offscreen[] = "offscreen";
    int qt_argc = 3;
    char* qt_argv[] = {argv[0], platform_flag, offscreen, nullptr};
    QApplication app(qt_argc, qt_argv);

    Settings settings;
    settings.show_source = true;
    settings.clear_after_sec = 60;
    test::BoardOverlay view(settings);
    CaptionPagePanel panel(settings, view.boards);
    QApplication::processEvents();
    // The port: one the system picks, free a moment ago.
    const unsigned short port = net::SseServer(0, {}).port();
    const long before_kb = rss_kb();

    widget<QSpinBox>(panel, "sp_capage_port")->setValue(port);
    widget<QCheckBox>(panel, "chk_capage")->setChecked(true);
    if (!panel.server()) {
        std::fprintf(stderr, "the page did not start on port %u\n", port);
        return 1;
    }
    std::vector<std::unique_ptr<test::HttpProbe>> probes;
    for (std::size_t i = 0; i < viewers; ++i) {
        probes.push_back(std::make_unique<test::HttpProbe>(port));
        probes.back()->get("/events", "127.0.0.1:" + std::to_string(port));
    }
    while (panel.server()->viewers() < viewers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Readers readers(probes);

    const QString source = QString::fromUtf8("오늘은 실시간 번역 자막을 보여 드리겠습니다");
    std::vector<double> each_us, last_us, gui_us;
    for (int n = 1; n <= events; ++n) {
        const auto start = Clock::now();
        view.add_line(source,
                      QString("Today I will show you live translated captions. #%1").arg(n));
        gui_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        Clock::time_point last = start;
        for (std::size_t i = 0; i < viewers; ++i) {
            while (readers.count(i) < static_cast<std::size_t>(n))
                std::this_thread::sleep_for(
                    std::chrono::microseconds(20));  // leaves the cores to the page
            const auto at = readers.arrived(i);
            each_us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
            last = std::max(last, at);
        }
        last_us.push_back(std::chrono::duration<double, std::micro>(last - start).count());
        if (n % 50 == 0) QApplication::processEvents();  // the overlay's repaints
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const long after_kb = rss_kb();

    std::printf("caption page, %d events to %zu viewers\n", events, viewers);
    std::printf("  translated -> event at a viewer: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                percentile(each_us, 0.5), percentile(each_us, 0.99), percentile(each_us, 1.0));
    std::printf(
        "  ... at the last of the viewers:  p50 %.0f us, p99 %.0f us (goal p99 <= 2000 us)\n",
        percentile(last_us, 0.5), percentile(last_us, 0.99));
    std::printf(
        "  GUI thread per pair (overlay, page event, hand-over): p50 %.0f us, p99 %.0f us\n",
        percentile(gui_us, 0.5), percentile(gui_us, 0.99));
    std::printf("  resident memory added: %ld kB (goal <= 2048 kB)\n", after_kb - before_kb);
    return 0;
}
