// The audience page under a room's load, a plain program that prints its figures:
//   build/tests/bench/bench_audience_page [seconds] [viewers]
// 4 languages, one sentence a second in each (the rate of a lively speaker),
// `viewers` phones (500 by default) spread over the languages, 8 from each of
// their addresses (127.0.1.x stand for the phones, 127.0.0.2 for the room's
// interface: only loopback carries traffic).
// - latency: add_line on this thread (what the panel does on `translated`)
//   until the event has been read at the last viewer of its language;
// - CPU: the server thread's, per 100 viewers, over the run;
// - memory: the resident memory the viewers add, per viewer (their own
//   sockets live in this process too, so it is an upper bound).
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/bench/sse_readers.h"
#include "ui/audience_page.h"

namespace {

using namespace norvale;
using namespace norvale::bench;

// CPU seconds of this process's thread named `name` (/proc), -1 when none is.
double thread_cpu_s(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) stime = std::atol(field.c_str());
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::size_t viewers = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 500;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);

    const std::vector<std::string> langs = {"en", "ja", "zh", "es"};
    Settings settings;
    settings.show_source = true;
    auto limits = net::audience_limits();
    limits.max_viewers = std::max(limits.max_viewers, viewers);
    limits.max_connections = std::max(limits.max_connections, viewers + 16);
    AudiencePage page({"lo", "127.0.0.2", true}, 0, langs, page_defaults(settings), limits);
    const auto url = page.url();
    const auto path = url.substr(url.find('/', 7));
    const auto host = "127.0.0.2:" + std::to_string(page.server().port());

    const long before_kb = rss_kb();
    std::vector<std::unique_ptr<test::HttpProbe>> probes;
    for (std::size_t i = 0; i < viewers; ++i) {
        probes.push_back(std::make_unique<test::HttpProbe>(page.server().port(), "127.0.0.2",
                                                           "127.0.1." + std::to_string(1 + i / 8)));
        probes.back()->get(path + "events?lang=" + langs[i % langs.size()], host);
    }
    while (page.server().viewers() < viewers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Readers readers(probes);
    const long after_kb = rss_kb();

    const std::string source = "오늘은 실시간 번역 자막을 보여 드리겠습니다";
    std::vector<double> last_us;
    const double cpu_before = thread_cpu_s("caption-page");
    const auto begin = Clock::now();
    for (int n = 1; n <= seconds; ++n) {
        for (std::size_t l = 0; l < langs.size(); ++l) {
            const auto start = Clock::now();
            page.add_line(langs[l], source,
                          "Today I will show you live translated captions. #" + std::to_string(n));
            Clock::time_point last = start;
            for (std::size_t i = l; i < viewers; i += langs.size()) {
                while (readers.count(i) < static_cast<std::size_t>(n))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                last = std::max(last, readers.arrived(i));
            }
            last_us.push_back(std::chrono::duration<double, std::micro>(last - start).count());
        }
        std::this_thread::sleep_until(begin + std::chrono::seconds(n));
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu_s = thread_cpu_s("caption-page") - cpu_before;

    std::printf("audience page, %d s at 1 sentence/s in %zu languages, %zu viewers\n", seconds,
                langs.size(), viewers);
    std::printf(
        "  translated -> event at the last viewer of its language: p50 %.0f us, "
        "p99 %.0f us, max %.0f us (goal p99 <= 50000 us)\n",
        percentile(last_us, 0.5), percentile(last_us, 0.99), percentile(last_us, 1.0));
    std::printf("  server thread CPU: %.2f %% of a core, %.3f %% per 100 viewers (goal <= 1 %%)\n",
                100 * cpu_s / wall_s, 100 * cpu_s / wall_s * 100 / static_cast<double>(viewers));
    std::printf("  resident memory per viewer: %.1f KiB (goal <= 64 KiB)\n",
                static_cast<double>(after_kb - before_kb) / static_cast<double>(viewers));
    return 0;
}
