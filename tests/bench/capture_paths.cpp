// The two capture paths back to back on the test session's PulseAudio daemon,
// from the monitor of its speech sink with a tone played into it at real time:
// PortAudio through ALSA's pulse plugin (the session's realtime_mic device) and
// the sound server's own client. For each: the time between blocks (p50, p99,
// max), the wake-ups a second of the threads the capture started, and the
// process's CPU. The mixed entry's two streams are measured the same way.
// Needs the test session:
//   scripts/test-session.sh build/tests/bench/bench_capture_paths [seconds]
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvale::InputChoice;
using norvale::MicCapture;

// Wake-ups (voluntary context switches: sleeps that ended) of each thread of
// this process, by thread id; preemptions depend on the machine's load.
std::map<std::string, long> switches() {
    std::map<std::string, long> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "status");
        std::string line;
        long n = 0;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::atol(line.c_str() + line.find(':') + 1);
        out[t.path().filename().string()] = n;
    }
    return out;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `owner_delivers`: as in a run, the capture wakes another thread with an
// eventfd write and that thread delivers the blocks.
void measure(const char* name, InputChoice choice, int seconds, bool owner_delivers = false) {
    std::mutex m;
    std::vector<double> gaps_ms;
    Clock::time_point last{};
    long blocks = 0;
    const int fd = eventfd(0, 0);
    std::atomic<bool> done{false};
    MicCapture* delivering = nullptr;
    std::thread owner;
    if (owner_delivers)
        owner = std::thread([&] {
            std::uint64_t n;
            while (::read(fd, &n, sizeof n) == sizeof n && !done.load())
                if (delivering) delivering->deliver();
        });
    // The owner started before the count, so its wake-ups (the run loop's) are left out.
    const auto before_threads = switches();
    auto on_pcm = [&](norvale::AudioChunk) {
        const auto now = Clock::now();
        std::lock_guard lock(m);
        if (last != Clock::time_point{})
            gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++blocks;
    };
    MicCapture::Waker wake;
    if (owner_delivers)
        wake = [fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
        };
    MicCapture mic(
        choice, on_pcm, [](double) {}, norvale::CaptureLatency::low, wake);
    delivering = &mic;
    mic.start();
    // The first blocks come as the stream fills: not the steady state.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        std::lock_guard lock(m);
        gaps_ms.clear();
    }
    const auto start_threads = switches();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto end_threads = switches();
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (owner_delivers) {
        done.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
        owner.join();
    }
    mic.stop();
    ::close(fd);
    long wakeups = 0;
    int threads = 0;
    for (const auto& [tid, n] : end_threads) {
        if (before_threads.count(tid) || !start_threads.count(tid)) continue;  // not the capture's
        wakeups += n - start_threads.at(tid);
        ++threads;
    }
    std::lock_guard lock(m);
    std::vector<double> g = gaps_ms;
    std::sort(g.begin(), g.end());
    auto pct = [&](double p) {
        return g.empty() ? 0.0
                         : g[std::min(g.size() - 1,
                                      static_cast<std::size_t>(p * static_cast<double>(g.size())))];
    };
    std::printf(
        "%-28s blocks %5zu (expected %5.0f)  gap p50 %5.1f ms  p99 %5.1f ms  max %5.1f ms  "
        "capture threads %d: %5.1f wake-ups/s  process CPU %.2f %% of a core\n",
        name, g.size() + 1, wall * 25, pct(0.5), pct(0.99), g.empty() ? 0.0 : g.back(), threads,
        static_cast<double>(wakeups) / wall, 100 * cpu / wall);
}

std::optional<int> portaudio_device(const char* name) {
    for (const auto& d : norvale::list_input_devices())
        if (d.name == name) return d.index;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const char* server = std::getenv("NORVALE_TEST_PULSE_SERVER");
    const char* sink = std::getenv("NORVALE_TEST_SPEECH_SINK");
    const char* mic_name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    if (!server || !sink || !mic_name) {
        std::fprintf(stderr, "run inside scripts/test-session.sh\n");
        return 1;
    }
    norvale::test::TempDir dir;
    norvale::test::write_tone(dir.path() / "tone.raw", 440, 3 * seconds + 30);
    norvale::test::Child player = norvale::test::play_into(server, sink, dir.path() / "tone.raw");
    const std::string monitor = std::string(sink) + ".monitor";

    // PortAudio first, with no sound server to be found by the program itself.
    {
        const std::string nowhere = "unix:" + (dir.path() / "none").string();
        norvale::test::ScopedEnv env("PULSE_SERVER", nowhere.c_str());
        const auto device = portaudio_device(mic_name);
        if (!device) {
            std::fprintf(stderr, "no PortAudio device %s\n", mic_name);
            return 1;
        }
        measure("PortAudio (ALSA pulse plugin)", *device, seconds);
        measure("PortAudio, as in a run", *device, seconds, true);
    }
    norvale::test::ScopedEnv env("PULSE_SERVER", server);
    measure("sound server", InputChoice::of(std::nullopt, monitor), seconds);
    measure("sound server, as in a run", InputChoice::of(std::nullopt, monitor), seconds, true);
    measure("sound server, mixed entry", InputChoice::of(std::nullopt, norvale::MIXED_SOURCES),
            seconds);
    return 0;
}
