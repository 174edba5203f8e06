// Whole server-mode runs from the real-time microphone. Run inside the test
// session (from the project folder):
//   scripts/test-session.sh build/tests/bench/bench_pipeline_run latency [seconds]
//     a final Results message every 0.1 s of audio, the backend stand-in in this
//     process translating at once over a warm connection: the time from the
//     recognizer reading a sentence to `translated` arriving on the GUI thread.
//   scripts/test-session.sh build/tests/bench/bench_pipeline_run frames [seconds]
//     each 40 ms block from the capture's delivery callback to its binary frame
//     arriving at a loopback TLS WebSocket endpoint, along the pipeline's own
//     path (a step posted to the loop, the audio queue, Deepgram's sender).
//   scripts/test-session.sh build/tests/bench/bench_pipeline_run load [seconds]
//     the stand-ins in their own process (norvale-standin, a caption every
//     2.4 s): this process's CPU share of one core and its peak resident memory.
//   scripts/test-session.sh build/tests/bench/bench_pipeline_run soak [hours]
//     hours of audio (8 by default) from the fast file microphone, as fast as
//     the pipeline takes it, against norvale-standin (a caption every 2.4 s of
//     audio, each translated by the backend stand-in): resident memory at the
//     start and after every hour of audio, which must stay flat.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "app/config.h"
#include "engine/audio.h"
#include "engine/audio_queue.h"
#include "engine/pipeline.h"
#include "engine/stt.h"
#include "net/endpoints.h"
#include "net/loop.h"
#include "standin/backend.h"
#include "standin/deepgram.h"
#include "standin/identity.h"
#include "standin/server.h"

// POSIX leaves this declaration to the program. StandinProcess::start hands it to posix_spawn, so
// the child inherits this process's environment, with the variables main has set by then.
extern char** environ;

namespace {

using namespace norvale;
using Clock = std::chrono::steady_clock;

// Gives nullopt both when the variable is unset and when no listed device has exactly that name;
// main then stops with exit code 2 before any mode starts.
std::optional<int> realtime_mic() {
    const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    if (!name) return std::nullopt;
    for (const auto& d : list_input_devices()) {
        if (d.name == name) return d.index;
    }
    return std::nullopt;
}

// Sorts its own copy, so the samples keep their order for the caller. The index is cut to a whole
// number and capped: for 195 values, 0.5 picks index 97, 0.99 picks 193 and 1.0 gives 195, capped
// to 194, the maximum. Callers check for an empty vector first, since size() - 1 would wrap around
// on one.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Stamps each finished sentence as the recognizer hands it over, right after
// reading its message, then passes it on to the pipeline.
class TimingRecognizer : public Recognizer {
  public:
    // A first-in, first-out list shared by two sides: the recognizer's callback appends a time for
    // each finished sentence, and the translated handler in latency takes the oldest. Both hold
    // the mutex while they touch it.
    struct Stamps {
        std::mutex m;
        std::deque<Clock::time_point> times;
    };
    // The base class is initialised before inner_, so the three fields are read from inner while
    // it still owns the recognizer. They have to stay in the base initialiser, because after the
    // move inner is null.
    TimingRecognizer(std::unique_ptr<Recognizer> inner, Stamps& stamps)
        : Recognizer(inner->api_key, inner->language, inner->model),
          inner_(std::move(inner)),
          stamps_(stamps) {}

    boost::asio::awaitable<void> run(AudioQueue& queue, TextCallback on_partial,
                                     TextCallback on_final, StatusCallback on_status) override {
        // The wrapper is the object the pipeline holds, so values set on it after construction
        // must be copied to the inner recognizer before that one runs. Segments go straight to the
        // pipeline's own callback and are not stamped.
        inner_->api_key = api_key;
        inner_->model = model;
        inner_->on_segment = on_segment;
        // Only finished sentences are wrapped. The time is taken before on_final, so the
        // pipeline's handling counts towards the latency, and the inner scope releases the mutex
        // first, so on_final does not run with it held.
        TextCallback timed = [this, on_final](const std::string& text) {
            {
                std::lock_guard lock(stamps_.m);
                stamps_.times.push_back(Clock::now());
            }
            on_final(text);
        };
        co_await inner_->run(queue, std::move(on_partial), std::move(timed), std::move(on_status));
    }

  private:
    std::unique_ptr<Recognizer> inner_;
    // Held by reference, so the Stamps must outlive the recognizer. In latency they are declared
    // before the pipeline that owns it, and are therefore destroyed after it.
    Stamps& stamps_;
};

// Runs the GUI loop until `done` or `bound`, sleeping between events (a
// polling loop would itself be the CPU figure).
bool process_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    QElapsedTimer timer;
    timer.start();
    // WaitForMoreEvents blocks until something happens. This timer wakes it every 100 ms, so the
    // condition and the time limit are checked again even when the pipeline emits nothing.
    QTimer tick;
    tick.start(100);
    while (!done()) {
        // The condition is tested before the clock, so a result that arrives with the last event
        // still counts. False means the time ran out; the callers here go on in that case and
        // judge by what they have counted.
        if (timer.elapsed() > bound.count()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Shared by latency, load and soak, so the three modes run with the same settings and differ only
// in the microphone.
Settings server_settings(int mic) {
    Settings s;
    s.input_device = mic;
    s.silence_pause_min = 0;
    s.deepgram_api_key = s.openai_api_key = "";
    return s;
}

int latency(int mic, int seconds) {
    standin::Server server;
    standin::DeepgramStandin deepgram(server);
    standin::Server identity_server(standin::Server::Mode::plain);
    standin::IdentityStandin identity(identity_server);
    standin::BackendStandin backend(server, identity);
    ::setenv(net::DEEPGRAM_URL_ENV, deepgram.url().c_str(), 1);
    ::setenv("SERVER_URL", backend.url().c_str(), 1);
    ::setenv("FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str(), 1);
    ::setenv("FIREBASE_API_KEY", identity.api_key().c_str(), 1);
    // The account has to exist before sign_in presents the same address and password, and the
    // returned user is what the pipeline runs as.
    identity.add_account("bench@example.com", "bench-pass");
    const User user = sign_in("bench@example.com", "bench-pass");
    const int sentences = seconds * 10;
    for (int i = 1; i <= sentences; ++i) {
        // Sentence i is due once i * 3200 of audio has arrived and carries the time i * 0.1:
        // sentence 10 is due at 32,000 with 1.0. Both factors stand for the same 0.1 s step, as
        // does the ten per second in the count above, so they must change together.
        deepgram.script().after_audio(
            static_cast<std::size_t>(i) * 3200,
            {standin::WsAction::text(standin::deepgram::results("문장 " + std::to_string(i) + ".",
                                                                true, true, i * 0.1, 0.1))});
    }

    TimingRecognizer::Stamps stamps;
    const Settings settings = server_settings(mic);
    CaptionPipeline pipeline(RunConfig::from(settings), user, {},
                             [&stamps](const RunConfig& c, const std::optional<User>& u) {
                                 // The usual parts are built first and only the recognizer is
                                 // replaced, by a wrapper around the one just made. The rest of
                                 // the run is what make_run_parts gives for this configuration.
                                 RunParts parts = make_run_parts(c, u);
                                 parts.stt = std::make_unique<TimingRecognizer>(
                                     std::move(parts.stt), stamps);
                                 return parts;
                             });
    std::vector<double> ms;
    bool finished = false;
    // There is no receiver object in this connect, so the lambda runs on the thread that emits the
    // signal. That must be the thread running process_until, because ms is read there without a
    // lock.
    QObject::connect(&pipeline, &CaptionPipeline::translated, [&] {
        const auto now = Clock::now();
        // The first translation is paired with the oldest stamp. This relies on translations
        // coming back in sentence order and one for each sentence: a single missing one would
        // shift every later pair. A translation that finds no stamp is left out.
        std::lock_guard lock(stamps.m);
        if (stamps.times.empty()) return;
        ms.push_back(std::chrono::duration<double, std::milli>(now - stamps.times.front()).count());
        stamps.times.pop_front();
    });
    QObject::connect(&pipeline, &CaptionPipeline::failed, [](const RunFailure& f) {
        std::fprintf(stderr, "failed:\n%s\n", f.trace.c_str());
    });
    QObject::connect(&pipeline, &CaptionPipeline::finished, [&] { finished = true; });
    pipeline.start();
    // Ends at the first of three: every scripted sentence translated, the run finished by itself,
    // or 30 seconds beyond the audio time.
    process_until([&] { return finished || static_cast<int>(ms.size()) >= sentences; },
                  std::chrono::seconds(seconds + 30));
    // Stopping is asynchronous. The events have to keep being processed until finished arrives,
    // here for 15 seconds at most.
    pipeline.request_stop();
    process_until([&] { return finished; }, std::chrono::seconds(15));

    // The first translations open the backend connection: only warm ones count.
    const std::size_t cold = std::min<std::size_t>(ms.size(), 5);
    std::vector<double> warm(ms.begin() + static_cast<long>(cold), ms.end());
    if (warm.empty()) {
        std::fprintf(stderr, "no translations\n");
        return 1;
    }
    std::printf("sentences %zu (warm %zu)\n", ms.size(), warm.size());
    std::printf(
        "Results read -> translated on the GUI thread: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        percentile(warm, 0.5), percentile(warm, 0.99), percentile(warm, 1.0));
    return 0;
}

// Drives the recognizer, the queue and the capture directly, without CaptionPipeline, so no
// sign-in or translation takes part. The loop, the queue and the callbacks are locals of this
// function, so the run must have ended before it returns; done.get() sees to that.
int frames(int mic, int seconds) {
    standin::Server server;
    std::mutex m;
    std::vector<Clock::time_point> received;
    standin::WsEndpoint ep;
    ep.on_handshake = [](const standin::Request&) { return std::optional<standin::Response>(); };
    ep.on_open = [](standin::WsPeer&, const standin::Request&) {};
    // Binary frames are timed on arrival. Any other frame gets a close in reply, which allows the
    // recognizer's run to complete once the audio has ended.
    ep.on_frame = [&](standin::WsPeer& peer, const standin::WsFrame& f) {
        if (f.binary) {
            std::lock_guard lock(m);
            received.push_back(Clock::now());
        } else {
            peer.perform({standin::WsAction::close(1000)});
        }
    };
    ep.on_close = [](standin::WsPeer&) {};
    server.websocket("/v1/listen", ep);
    ::setenv(net::DEEPGRAM_URL_ENV, server.ws_url().c_str(), 1);

    net::LoopThread loop("caption-pipeline");
    AudioQueue queue(loop.executor());
    DeepgramSTT stt("bench-key", "ko");
    std::promise<void> connected;
    StatusCallback on_status = [&, once = false](const RunStatus& s) mutable {
        // The status may come more than once, but set_value throws on a second call, so the flag
        // lets only the first through.
        if (!once && s.kind == RunStatusKind::connected) {
            once = true;
            connected.set_value();
        }
    };
    auto done = boost::asio::co_spawn(loop.executor(), stt.run(queue, {}, {}, on_status),
                                      boost::asio::use_future);
    // Chunks queued while connecting would only measure the handshake.
    connected.get_future().wait();

    std::vector<Clock::time_point> delivered;
    // 40 ms blocks make 25 a second. For 20 seconds 600 places are reserved, which keeps
    // reallocation out of the timed callback.
    delivered.reserve(static_cast<std::size_t>(seconds) * 25 + 100);
    MicCapture capture(mic, [&](AudioChunk chunk) {
        delivered.push_back(Clock::now());
        // The callback only stamps the block and hands it on; the push itself runs on the loop.
        // The chunk is moved into the step, which is why the lambda is mutable.
        net::post_step(loop.executor(), [&queue, chunk = std::move(chunk)]() mutable {
            queue.push(std::move(chunk));
        });
    });
    capture.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    capture.stop();
    // Comes after capture.stop(), so no block is posted behind the end mark. The end goes through
    // the loop as the blocks do, and done.get() then waits for the sender to finish.
    net::post_step(loop.executor(), [&queue] { queue.push_end(); });
    done.get();

    std::lock_guard lock(m);
    // Delivery i is matched with frame i by position, so the figure is right only while each block
    // becomes one frame in order. Extra entries on either side are ignored, and the printed counts
    // show whether there were some.
    const std::size_t n = std::min(delivered.size(), received.size());
    std::vector<double> us;
    for (std::size_t i = 0; i < n; ++i) {
        us.push_back(std::chrono::duration<double, std::micro>(received[i] - delivered[i]).count());
    }
    if (us.empty()) {
        std::fprintf(stderr, "no blocks captured\n");
        return 1;
    }
    std::printf("blocks %zu (delivered %zu, received %zu)\n", n, delivered.size(), received.size());
    std::printf(
        "delivery callback -> frame at the endpoint: p50 %.0f us, p99 %.0f us, max %.0f us\n",
        percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
    return 0;
}

// norvale-standin in a child process; its exported variables applied here.
struct StandinProcess {
    // Stays -1 until a child has been spawned.
    pid_t pid = -1;
    ~StandinProcess() {
        // The test matters: kill with -1 would signal every process this user may signal. Waiting
        // after the signal reaps the child, so none is left behind when load or soak returns,
        // early returns included.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The norvale-standin of the build tree this benchmark belongs to.
    bool start_built() {
        const std::filesystem::path exe = NORVALE_STANDIN_EXE;
        if (start(exe)) return true;
        std::fprintf(stderr, "norvale-standin did not start (%s)\n", exe.c_str());
        return false;
    }
    // Runs the program with its standard output on a pipe and reads that line by line. Each export
    // line is applied to this process, and the ready line ends the wait with true. If the output
    // ends before that line, the result is false.
    bool start(const std::filesystem::path& exe) {
        int out[2];
        if (::pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child the write end becomes descriptor 1, its standard output, and the read end
        // is closed, so that only this process reads.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // argv points into this string, so it has to live until posix_spawn has returned. The cast
        // is needed because the interface takes non-const pointers.
        const std::string path = exe.string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // posix_spawn returns the error number itself and 0 on success; it does not return -1 with
        // errno.
        const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
        // The parent's copy of the write end is closed next. While it stayed open, the read loop
        // below would not see the end of the output when the child exits.
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) return false;
        FILE* in = ::fdopen(out[0], "r");
        char line[4096];
        while (std::fgets(line, sizeof line, in)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == "# ready") return true;
            // rfind with position 0 tests for a prefix, and 7 is the length of that prefix. In
            // "export A=b=c" the first equals sign is at 8, so the name is the one character from
            // 7 and the value is "b=c". The value is taken literally, with no shell quoting
            // undone.
            if (l.rfind("export ", 0) == 0) {
                const auto eq = l.find('=');
                ::setenv(l.substr(7, eq - 7).c_str(), l.substr(eq + 1).c_str(), 1);
            }
        }
        return false;
    }
};

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The 6 skips the label. atol passes over the blanks before the number and stops at the
        // unit, which the kernel writes as kB. Without such a line the function returns 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// CPU seconds per thread name, from /proc/self/task.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    // The kernel counts these times in clock ticks: at 100 ticks a second, 250 ticks are 2.5
    // seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself contain blanks or parentheses, so
        // it runs from the first opening one to the last closing one. Splitting the whole line at
        // blanks would miscount the fields.
        const auto open = stat.find('('), close = stat.rfind(')');
        // A thread can end between the listing and the read, which leaves the text empty; it is
        // skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // The text after the name starts at field 3, the state, which is why counting begins
        // there. Fields 14 and 15 are user and system time.
        for (int i = 3; rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) {
                stime = std::atof(field.c_str());
                break;
            }
        }
        // Threads with the same name are added together, so a pool shows as one line.
        out[name] += (utime + stime) / tick;
    }
    return out;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int load(int mic, int seconds) {
    StandinProcess standin;
    if (!standin.start_built()) return 1;
    const User user = sign_in("load@example.com", "any-password");
    const Settings settings = server_settings(mic);
    CaptionPipeline pipeline(RunConfig::from(settings), user);
    int translated = 0;
    bool finished = false;
    QObject::connect(&pipeline, &CaptionPipeline::translated, [&] { ++translated; });
    QObject::connect(&pipeline, &CaptionPipeline::failed, [](const RunFailure& f) {
        std::fprintf(stderr, "failed:\n%s\n", f.trace.c_str());
    });
    QObject::connect(&pipeline, &CaptionPipeline::finished, [&] { finished = true; });
    pipeline.start();
    // Measure from the first caption: start-up (TLS, first key) is not the steady state.
    process_until([&] { return translated > 0 || finished; }, std::chrono::seconds(30));
    // The clock, the process time, the thread times and the caption count are read together, so
    // the differences below cover the same stretch.
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    const auto threads0 = thread_cpu();
    const int captions0 = translated;
    long peak = rss_kb();
    process_until(
        [&] {
            // The condition doubles as the sampler: it runs at least about every 100 ms, so this
            // is the highest sampled value since the first caption, and start-up memory is not
            // included.
            peak = std::max(peak, rss_kb());
            return finished || Clock::now() - t0 >= std::chrono::seconds(seconds);
        },
        std::chrono::seconds(seconds + 5));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    for (const auto& [name, secs] : thread_cpu()) {
        // A thread that appeared after the baseline has no earlier entry and counts from zero.
        // Half a second of CPU over 50 seconds prints as 1 %; the share is of one core, so a group
        // of threads can pass 100 %.
        const auto before = threads0.find(name);
        const double used = secs - (before == threads0.end() ? 0.0 : before->second);
        if (used > 0) std::printf("  thread %-16s %.2f %%\n", name.c_str(), 100.0 * used / wall);
    }
    // Counted before the stop is requested, so captions that arrive during shutdown do not belong
    // to the measured stretch.
    const int captions = translated - captions0;
    pipeline.request_stop();
    process_until([&] { return finished; }, std::chrono::seconds(15));
    std::printf("%.0f s run, %d captions: CPU %.2f %% of one core, peak RSS %.1f MB\n", wall,
                captions, 100.0 * cpu / wall, static_cast<double>(peak) / 1024.0);
    return 0;
}

// The lookup of realtime_mic with the variable given by the caller; main uses it for the file
// microphone of soak.
std::optional<int> input_named(const char* variable) {
    const char* name = std::getenv(variable);
    if (!name) return std::nullopt;
    for (const auto& d : list_input_devices())
        if (d.name == name) return d.index;
    return std::nullopt;
}

// The stand-in finishes a sentence every 2.4 s of audio it received: the
// finished sentences count the audio that went all the way through (the
// capture outruns the sender, and the queue drops the oldest blocks).
int soak(int mic, double hours) {
    StandinProcess standin;
    if (!standin.start_built()) return 1;
    const User user = sign_in("soak@example.com", "any-password");
    const Settings settings = server_settings(mic);
    CaptionPipeline pipeline(RunConfig::from(settings), user);
    constexpr double SENTENCE_SEC = 2.4;
    const auto audio_h = [](long sentences) { return sentences * SENTENCE_SEC / 3600.0; };
    // Turns hours into whole sentences: 8 hours are 28,800 seconds, or 12,000 sentences. audio_h
    // goes the other way, so 1500 sentences are one hour.
    const long wanted = static_cast<long>(hours * 3600.0 / SENTENCE_SEC);
    long sentences = 0, captured = 0;
    int translated = 0, failures = 0;
    bool finished = false;
    // Counts captured blocks, one level signal each. The summary divides by 3600 * 25, as 40 ms
    // blocks come 25 to the second of audio: 90,000 of them are one hour.
    QObject::connect(&pipeline, &CaptionPipeline::level, [&] { ++captured; });
    QObject::connect(&pipeline, &CaptionPipeline::final, [&] { ++sentences; });
    QObject::connect(&pipeline, &CaptionPipeline::translated, [&] { ++translated; });
    QObject::connect(&pipeline, &CaptionPipeline::failed, [&](const RunFailure& f) {
        ++failures;
        std::fprintf(stderr, "failed:\n%s\n", f.trace.c_str());
    });
    QObject::connect(&pipeline, &CaptionPipeline::finished, [&] { finished = true; });
    const auto t0 = Clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    pipeline.start();
    // The start: connected, translating, ten minutes of audio through.
    process_until([&] { return finished || (translated > 0 && audio_h(sentences) >= 1.0 / 6); },
                  std::chrono::seconds(300));
    // The baseline for the flatness check. The ten minutes waited for above are 250 sentences, as
    // 250 * 2.4 is 600 seconds.
    const long rss_start = rss_kb();
    std::printf("start: %.2f h of audio after %.0f s, RSS %.1f MB\n", audio_h(sentences), seconds(),
                static_cast<double>(rss_start) / 1024.0);
    // Output to a file or pipe is buffered in blocks, so without the flush the progress of a long
    // run would stay invisible.
    std::fflush(stdout);
    long peak = rss_start;
    // One hour at 2.4 seconds a sentence; it must change together with SENTENCE_SEC.
    constexpr long SENTENCES_PER_HOUR = 1500;
    for (long step = 1; !finished; ++step) {
        // Each round aims at the next full hour, capped at the goal. For 2.5 hours the goal is
        // 3750, so the targets are 1500, 3000 and 3750, and the last one ends the loop.
        const long target = std::min(wanted, step * SENTENCES_PER_HOUR);
        // The two hours are real time for one hour of audio. When they run out, the line is
        // printed anyway and the loop moves on to the next target.
        process_until(
            [&] {
                peak = std::max(peak, rss_kb());
                return finished || sentences >= target;
            },
            std::chrono::hours(2));
        std::printf("%5.2f h of audio after %5.0f s: %6d translations, RSS %.1f MB\n",
                    audio_h(sentences), seconds(), translated,
                    static_cast<double>(rss_kb()) / 1024.0);
        std::fflush(stdout);
        if (target >= wanted) break;
    }
    // Read while the run is still up, so it compares with the start value; after the stop, memory
    // would already have been given back.
    const long rss_end = rss_kb();
    pipeline.request_stop();
    process_until([&] { return finished; }, std::chrono::seconds(15));
    std::printf(
        "end: %.2f h of audio through (%.2f h captured) in %.0f s, %ld sentences, %d "
        "translations, %d failures; RSS start %.1f MB, end %.1f MB, peak %.1f MB\n",
        audio_h(sentences), static_cast<double>(captured) / (3600 * 25), seconds(), sentences,
        translated, failures, static_cast<double>(rss_start) / 1024.0,
        static_cast<double>(rss_end) / 1024.0, static_cast<double>(peak) / 1024.0);
    // Success needs both no failure and the full number of sentences; a run that ended early
    // returns 1. Memory growth does not affect the result and has to be read from the printed
    // lines.
    return failures == 0 && sentences >= wanted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must exist before process_until is used, since Qt's timers and event processing depend on
    // the application object.
    QCoreApplication app(argc, argv);
    // Signing in saves the sign-in: into a folder of our own, never the developer's.
    char folder[] = "/tmp/norvale-bench.XXXXXX";
    // mkdtemp writes the generated name over the six X characters, so the template has to be a
    // writable array and not a literal.
    if (!::mkdtemp(folder)) return 1;
    ::setenv("NORVALE_APP_DIR", folder, 1);
    struct Remove {
        const char* path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{folder};
    const std::string mode = argc > 1 ? argv[1] : "latency";
    // Handled before the real-time microphone is looked up, as soak needs only the file
    // microphone.
    if (mode == "soak") {
        const auto fast = input_named("NORVALE_TEST_MIC_NAME");
        if (!fast) {
            std::fprintf(stderr, "no file microphone: run inside scripts/test-session.sh\n");
            return 2;
        }
        return soak(*fast, argc > 2 ? std::atof(argv[2]) : 8.0);
    }
    const auto mic = realtime_mic();
    if (!mic) {
        std::fprintf(stderr, "no real-time microphone: run inside scripts/test-session.sh\n");
        return 2;
    }
    if (mode == "load") return load(*mic, argc > 2 ? std::atoi(argv[2]) : 60);
    if (mode == "frames") return frames(*mic, argc > 2 ? std::atoi(argv[2]) : 20);
    // Also reached by a mode name that none of the tests above knows.
    return latency(*mic, argc > 2 ? std::atoi(argv[2]) : 20);
}
