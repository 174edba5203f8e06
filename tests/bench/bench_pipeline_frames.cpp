// Audio path latency of a run: each 40 ms block from the real-time microphone,
// from the capture's delivery callback to its binary frame arriving at a
// loopback WebSocket endpoint over TLS, along the pipeline's own path (a step
// posted to the loop, the audio queue, the Deepgram recognizer's sender).
// Run inside the test session:
//   scripts/test-session.sh build/tests/bench/bench_pipeline_frames [seconds]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/i18n.h"
#include "engine/audio.h"
#include "engine/audio_queue.h"
#include "engine/stt.h"
#include "net/endpoints.h"
#include "net/loop.h"
#include "standin/server.h"

namespace {

using namespace norvale;
using Clock = std::chrono::steady_clock;

// Both an unset variable and a name that no listed device has give nullopt, so main answers either
// with the same message. The name must match exactly, and the first matching device wins.
std::optional<int> realtime_mic() {
    const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    if (!name) return std::nullopt;
    for (const auto& d : list_input_devices()) {
        if (d.name == name) return d.index;
    }
    return std::nullopt;
}

// The vector comes by value, so the sort leaves the caller's order alone. The index is p times the
// size, cut to a whole number and capped at the last element: for 500 values, 0.99 picks index
// 495, and 1.0 gives 500, capped to 499, the maximum. It must not be empty, because size() - 1
// would wrap around.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const auto mic = realtime_mic();
    if (!mic) {
        std::fprintf(stderr, "no real-time microphone: run inside scripts/test-session.sh\n");
        return 2;
    }

    standin::Server server;
    std::mutex m;
    std::vector<Clock::time_point> received;
    standin::WsEndpoint ep;
    ep.on_handshake = [](const standin::Request&) { return std::optional<standin::Response>(); };
    ep.on_open = [](standin::WsPeer&, const standin::Request&) {};
    // Binary frames are the audio blocks and only their arrival time is kept. Any other frame is
    // answered with a close, which lets the recognizer's run end after the audio does.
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
    TextCallback on_status = [&, once = false](const std::string& s) mutable {
        if (!once && s == t("st.connected")) {
            // A promise can be set only once and a second set_value throws, so later repeats of
            // this status are ignored.
            once = true;
            connected.set_value();
        }
    };
    auto done = boost::asio::co_spawn(loop.executor(), stt.run(queue, {}, {}, on_status),
                                      boost::asio::use_future);
    // Chunks queued while connecting would only measure the handshake.
    connected.get_future().wait();

    std::vector<Clock::time_point> delivered;
    // At 40 ms a block there are 25 blocks a second: 20 seconds reserve 600 places, so the
    // callback does not pay for a reallocation while it is being timed.
    delivered.reserve(static_cast<std::size_t>(seconds) * 25 + 100);
    MicCapture capture(*mic, [&](AudioChunk chunk) {
        // Stamped before the step is posted, so the hop to the loop is part of the figure.
        delivered.push_back(Clock::now());
        net::post_step(loop.executor(), [&queue, chunk = std::move(chunk)]() mutable {
            queue.push(std::move(chunk));
        });
    });
    capture.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    capture.stop();
    // Posted like the blocks and after the capture has stopped, so the end mark is the last thing
    // posted. Waiting on the future then rethrows whatever ended the run with an exception.
    net::post_step(loop.executor(), [&queue] { queue.push_end(); });
    done.get();

    std::lock_guard lock(m);
    // Block i is paired with frame i by position alone, which holds as long as each block becomes
    // one frame, in order. The shorter count bounds the loop when the two differ.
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
