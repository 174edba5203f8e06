// The mixed entry's two streams over an hour of simulated time: the computer's
// sound on a clock off by up to 1000 ppm, its fragments arriving late by a
// random few milliseconds. Its samples carry their own index, so the mix tells
// how far behind the microphone each one comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/audio_mix.h"

namespace norvale {
namespace {

struct Drift {
    double min_delay_s = 1e9, max_delay_s = -1e9;
    int underruns = 0;  // blocks that found the FIFO short
};

// `minutes` of blocks; the second stream runs `ppm` fast (negative: slow) in
// fragments of `fragment` samples, and starts with `backlog` samples queued.
Drift simulate(double ppm, std::size_t fragment, std::size_t backlog, double minutes,
               double settle_s = 10) {
    StreamMixer mixer;
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> late(0.0, 0.010);
    const double rate = SAMPLE_RATE * (1 + ppm * 1e-6);  // second stream's samples per second
    const std::size_t blocks = static_cast<std::size_t>(minutes * 60 * 1000 / BLOCK_MS);

    std::uint64_t produced = 0;  // second stream's samples handed over so far
    const auto t0 = StreamMixer::Clock::now();
    auto at = [&](double s) {
        return t0 + std::chrono::duration_cast<StreamMixer::Clock::duration>(
                        std::chrono::duration<double>(s));
    };
    double clock = 0;  // the simulation's time
    std::vector<std::int16_t> piece;
    auto push = [&](std::size_t n) {
        piece.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            piece[i] = static_cast<std::int16_t>((produced + i) & 0x7fff);
        mixer.push_secondary(piece.data(), n, at(clock));
        produced += n;
    };
    push(backlog);
    const std::uint64_t offset = backlog;  // index n was made at (n - offset) / rate
    double next_fragment = static_cast<double>(fragment) / rate + late(rng);

    Drift d;
    std::int64_t unwrapped = -1;
    std::vector<std::int16_t> block(BLOCK_FRAMES);
    for (std::size_t k = 0; k < blocks; ++k) {
        const double now = static_cast<double>(k + 1) * BLOCK_MS / 1000 + late(rng);
        while (next_fragment <= now) {
            clock = std::max(clock, next_fragment);
            push(fragment);
            next_fragment = static_cast<double>(produced - offset + fragment) / rate + late(rng);
        }
        if (mixer.queued() < BLOCK_FRAMES) ++d.underruns;
        std::fill(block.begin(), block.end(), 0);
        clock = std::max(clock, now);
        mixer.mix(block.data(), at(clock));
        for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
            // Follow the index through its 15-bit wrap.
            const std::int64_t v = block[i];
            if (v == 0) continue;  // silence: nothing queued (or index 0 of a wrap)
            if (unwrapped < 0) {
                unwrapped = v;
            } else {
                std::int64_t step = (v - unwrapped) & 0x7fff;
                if (step > 0x4000) step -= 0x8000;
                unwrapped += step;
            }
            const double t = static_cast<double>(k * BLOCK_FRAMES + i) / SAMPLE_RATE;
            if (t < settle_s) continue;
            const double made =
                static_cast<double>(unwrapped - static_cast<std::int64_t>(offset)) / rate;
            d.min_delay_s = std::min(d.min_delay_s, t - made);
            d.max_delay_s = std::max(d.max_delay_s, t - made);
        }
    }
    return d;
}

TEST(StreamMixer, TheComputersSoundStaysInStepWithTheMicrophoneOverAnHour) {
    struct Case {
        double ppm;
        std::size_t fragment;
    };
    for (const Case c : {Case{0, 1280}, Case{100, 1280}, Case{-100, 1280}, Case{500, 1280},
                         Case{-500, 1280}, Case{1000, 640}, Case{-1000, 640}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, fragments of " << c.fragment);
        const Drift d = simulate(c.ppm, c.fragment, 0, 60);
        const double drift_ms = (d.max_delay_s - d.min_delay_s) * 1000;
        RecordProperty("drift_ms_" + std::to_string(static_cast<int>(c.ppm)),
                       std::to_string(drift_ms));
        std::printf("%+6.0f ppm: drift %.1f ms over 60 min, delay %.1f..%.1f ms, %d short blocks\n",
                    c.ppm, drift_ms, d.min_delay_s * 1000, d.max_delay_s * 1000, d.underruns);
        // Unchecked, 1000 ppm would be 3.6 s by the end of the hour.
        EXPECT_LE(drift_ms, 40.0);
        EXPECT_GE(d.min_delay_s, 0.0) << "a sample came out before it was made";
    }
}

// A stream that starts with a second queued (a reconnection's backlog) is
// cut into step within a few seconds, not slipped back sample by sample.
TEST(StreamMixer, ABacklogAtTheStartIsCutAtOnce) {
    const Drift d = simulate(0, 1280, SAMPLE_RATE, 1, 3);
    EXPECT_LE(d.max_delay_s, 0.150);
}

TEST(BlockAssembler, CutsAnyChunkSizesIntoWholeBlocksInOrder) {
    BlockAssembler a;
    std::vector<std::int16_t> in(4 * BLOCK_FRAMES);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i);
    std::vector<std::int16_t> out;
    std::size_t at = 0;
    for (std::size_t n :
         {std::size_t{100}, BLOCK_FRAMES, std::size_t{1}, 2 * BLOCK_FRAMES, std::size_t{539}}) {
        a.feed(in.data() + at, n,
               [&](const std::int16_t* b) { out.insert(out.end(), b, b + BLOCK_FRAMES); });
        at += n;
    }
    ASSERT_EQ(at, in.size());
    EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace norvale
