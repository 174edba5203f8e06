// The audio thread's work per 640-sample block: level, copy into the block
// queue and the wake-up of a waiting delivery thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio_ring.h"

namespace {

// A 220 Hz tone at 16 kHz with noise on top. The top 10 bits of noise give 0 to 1023, less 512:
// -512 to 511, so a sample stays within about 6512 of zero and fits in 16 bits. The fixed seed
// makes each call return the same samples.
std::vector<std::int16_t> speech_like_block() {
    std::vector<std::int16_t> block(norvale::BLOCK_FRAMES);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < block.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double tone = 6000 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / 16000);
        block[i] = static_cast<std::int16_t>(tone + static_cast<int>(noise >> 22) - 512);
    }
    return block;
}

void BM_CaptureCallback(benchmark::State& state) {
    auto queue = std::make_unique<norvale::BlockQueue>();
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        std::vector<std::uint8_t> chunk;
        while (!done.load()) {
            // Read before the drain, so that a push landing between drain and wait changes the
            // count and is not slept through.
            const auto seen = queue->wake_count();
            queue->drain([&](const norvale::AudioBlock& b) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.samples.data());
                chunk.assign(bytes, bytes + b.frames * 2);
                benchmark::DoNotOptimize(chunk.data());
                delivered.fetch_add(1);
            });
            if (!done.load()) queue->wait(seen);
        }
    });
    const auto block = speech_like_block();
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        // As in a real capture, the previous block has been handed over before the next one.
        while (delivered.load() != pushed) std::this_thread::yield();
        // The clock starts after the yield loop, so waiting for the consumer to catch up stays out
        // of the figure.
        const auto start = std::chrono::steady_clock::now();
        queue->push(block.data(), block.size(), true);
        const auto end = std::chrono::steady_clock::now();
        ++pushed;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // done goes first: woken before it was set, the consumer could find nothing to do, go back to
    // sleep and leave join hanging.
    done.store(true);
    queue->wake();
    consumer.join();
}
BENCHMARK(BM_CaptureCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Level and copy alone, without a consumer.
void BM_LevelAndCopy(benchmark::State& state) {
    const auto block = speech_like_block();
    norvale::AudioBlock out;
    for (auto _ : state) {
        // The level is kept in out beside the samples, so DoNotOptimize holds on to both results.
        out.level = norvale::block_level(block.data(), block.size());
        std::copy(block.begin(), block.end(), out.samples.begin());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LevelAndCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
