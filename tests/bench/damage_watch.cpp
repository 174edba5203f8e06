// Watches one X window's damage from outside the program that draws it, for
// the whole-run benchmark (tests/bench/run_bench.sh):
//   bench_damage_watch WINDOW_ID
// prints a line per damaged rectangle as the server reports it: the moment
// the event was read (CLOCK_MONOTONIC, nanoseconds), the server's own time
// stamp (milliseconds) and the rectangle (x y width height). The server brings
// its time stamps up to date only now and then, so the read time is the
// trustworthy (upper) bound of when the image reached the server. Runs until
// the window goes or the process is ended.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_damage_watch WINDOW_ID\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        std::fprintf(stderr, "the X server has no DAMAGE extension\n");
        return 1;
    }
    const auto window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    XSelectInput(display, window, StructureNotifyMask);
    XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
    std::printf("# watching 0x%lx\n", window);
    std::fflush(stdout);

    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    for (;;) {
        if (!XPending(display) && poll(&fd, 1, -1) < 0) return 1;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            const long long read_ns = monotonic_ns();
            if (event.type == DestroyNotify) return 0;
            if (event.type != event_base + XDamageNotify) continue;
            const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
            std::printf("%lld %lu %d %d %d %d\n", read_ns, damage.timestamp, damage.area.x,
                        damage.area.y, damage.area.width, damage.area.height);
        }
        std::fflush(stdout);
    }
}
