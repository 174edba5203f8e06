// Recognizer costs: receiver work per Deepgram Results message, sender work
// per chunk, resampler per chunk. Run: build/tests/bench/bench_stt
// (medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <numbers>

#include "engine/audio_queue.h"
#include "engine/resample.h"
#include "engine/stt_parts.h"
#include "net/websocket.h"
#include "standin/deepgram.h"
#include "standin/server.h"

namespace norvale {
namespace {

namespace asio = boost::asio;

AudioChunk speech_like_chunk() {
    AudioChunk chunk(1280);
    for (std::size_t i = 0; i < 640; ++i) {
        const auto v = static_cast<std::int16_t>(
            6000 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 16000) +
            2000 * std::sin(2 * std::numbers::pi * 1800 * static_cast<double>(i) / 16000));
        std::memcpy(chunk.data() + 2 * i, &v, 2);
    }
    return chunk;
}

// Parse, flush test and callbacks, over a realistic mix: interim results that
// grow, then a final piece that ends the sentence.
void BM_DeepgramReceiverPerResults(benchmark::State& state) {
    DeepgramSTT stt("key", "en");
    int sink = 0;
    stt.on_segment = [&](const std::string& t, std::optional<double>, std::optional<double>) {
        sink += static_cast<int>(t.size());
    };
    auto count = [&](const std::string& t) { sink += static_cast<int>(t.size()); };
    auto status = [&](const RunStatus& s) { sink += static_cast<int>(s.detail.size()); };
    DeepgramTranscript transcript(stt, {count, count, status});
    const std::string messages[] = {
        standin::deepgram::results("so the", false, false, 0.0, 0.6),
        standin::deepgram::results("so the weather today", false, false, 0.0, 1.2),
        standin::deepgram::results("so the weather today is going", false, false, 0.0, 1.8),
        standin::deepgram::results("So the weather today is going to be fine.", true, true, 0.0,
                                   2.4),
    };
    std::size_t i = 0;
    for (auto _ : state) {
        transcript.handle(messages[i++ % 4]);
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_DeepgramReceiverPerResults);

// Deepgram's sender per chunk: the posted push, the queue pop and the binary
// frame over a real TLS connection to the stand-in (kernel and TLS included).
void BM_DeepgramSenderPerChunk(benchmark::State& state) {
    standin::Server server;
    standin::WsEndpoint sink;
    server.websocket("/v1/listen", sink);
    asio::io_context ctx;
    std::optional<net::WebSocket> ws;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            ws.emplace(co_await net::WebSocket::connect(server.ws_url() + "/v1/listen", {}));
        },
        asio::detached);
    ctx.run();
    AudioQueue queue(ctx.get_executor());
    const AudioChunk chunk = speech_like_chunk();
    constexpr int BATCH = 200;
    for (auto _ : state) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < BATCH; ++i) {
                    asio::post(ctx, [&] { queue.push(chunk); });
                    auto c = co_await queue.pop();
                    co_await ws->send_binary(*c);
                }
            },
            asio::detached);
        ctx.restart();
        ctx.run();
    }
    // Time per chunk, in the counter's own column.
    state.counters["per_chunk"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeepgramSenderPerChunk)->Unit(benchmark::kMillisecond);

// The sender's own part of that: the posted push and the queue pop.
void BM_DeepgramSenderQueuePerChunk(benchmark::State& state) {
    asio::io_context ctx;
    AudioQueue queue(ctx.get_executor());
    const AudioChunk chunk = speech_like_chunk();
    constexpr int BATCH = 200;
    std::size_t bytes = 0;
    for (auto _ : state) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < BATCH; ++i) {
                    asio::post(ctx, [&] { queue.push(chunk); });
                    auto c = co_await queue.pop();
                    bytes += c->size();
                }
            },
            asio::detached);
        ctx.restart();
        ctx.run();
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["per_chunk"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeepgramSenderQueuePerChunk)->Unit(benchmark::kMillisecond);

// OpenAI's sender per chunk without the socket: resampling, base64 and the message.
void BM_OpenAISenderPerChunk(benchmark::State& state) {
    RealtimeAudioEncoder encoder;
    const AudioChunk chunk = speech_like_chunk();
    for (auto _ : state) benchmark::DoNotOptimize(encoder.append_message(chunk));
}
BENCHMARK(BM_OpenAISenderPerChunk);

void BM_ResamplerPerChunk(benchmark::State& state) {
    Resampler16kTo24k r;
    const AudioChunk chunk = speech_like_chunk();
    std::vector<std::int16_t> in(640), out;
    std::memcpy(in.data(), chunk.data(), chunk.size());
    out.reserve(960);
    for (auto _ : state) {
        out.clear();
        r.process(in, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResamplerPerChunk);

}  // namespace
}  // namespace norvale

BENCHMARK_MAIN();
