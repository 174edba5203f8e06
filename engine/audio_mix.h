#pragma once
// Two captures mixed into one: the microphone's blocks set the pace, and the
// computer's sound, which runs on another device's clock, is taken from a
// FIFO whose fill is held in a narrow band by slipping single samples. So the
// two stay within a few milliseconds of their offset at the start, however far
// the two clocks differ (up to 1/BLOCK_FRAMES, 1560 ppm).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio.h"

namespace norvale {

// Cuts a stream of any chunk sizes into whole blocks of BLOCK_FRAMES.
class BlockAssembler {
  public:
    // Calls `f(const std::int16_t*)` for every block completed by `samples`.
    template <class F>
    void feed(const std::int16_t* samples, std::size_t n, F&& f) {
        while (n > 0) {
            if (fill_ == 0 && n >= BLOCK_FRAMES) {  // whole blocks straight from the input
                f(samples);
                samples += BLOCK_FRAMES;
                n -= BLOCK_FRAMES;
                continue;
            }
            const std::size_t take = std::min(n, BLOCK_FRAMES - fill_);
            std::copy_n(samples, take, block_.begin() + static_cast<std::ptrdiff_t>(fill_));
            fill_ += take;
            samples += take;
            n -= take;
            if (fill_ == BLOCK_FRAMES) {
                f(block_.data());
                fill_ = 0;
            }
        }
    }
    void reset() { fill_ = 0; }

  private:
    std::array<std::int16_t, BLOCK_FRAMES> block_{};
    std::size_t fill_ = 0;
};

class StreamMixer {
  public:
    // The FIFO's lowest fill over a window is held between these (in samples):
    // enough to ride out the second stream's fragments arriving late.
    static constexpr std::size_t TARGET_LOW = 160;   // 10 ms
    static constexpr std::size_t TARGET_HIGH = 480;  // 30 ms
    // A lowest fill this far above the band is cut at once (a start, a
    // reconnection); the slips only follow the clocks.
    static constexpr std::size_t RESYNC_ABOVE = 4 * BLOCK_FRAMES;
    static constexpr std::size_t WINDOW_BLOCKS = 25;      // 1 s
    static constexpr std::size_t CAPACITY = SAMPLE_RATE;  // 1 s

    StreamMixer();

    // The computer's sound, any chunk size.
    void push_secondary(const std::int16_t* samples, std::size_t n);
    // One block of the microphone, mixed in place with as much of the
    // computer's sound.
    void mix(std::int16_t* block);
    // Forgets the computer's sound queued so far (its stream reconnects).
    void reset_secondary();

    // Samples queued of the computer's sound; for tests.
    std::size_t queued() const { return count_; }

  private:
    std::int16_t pop();

    std::vector<std::int16_t> fifo_;
    std::size_t head_ = 0;  // oldest sample
    std::size_t count_ = 0;
    std::size_t window_min_;
    std::size_t window_blocks_ = 0;
    int slip_ = 0;  // per block from now: +1 drops a sample, -1 repeats one
    std::int16_t last_ = 0;
};

}  // namespace norvale
