#pragma once
// Two captures mixed into one: the microphone's blocks set the pace, and the
// computer's sound, which runs on another device's clock, is taken from a
// FIFO whose fill is held in a narrow band by slipping single samples. So the
// two stay within a few milliseconds of their offset at the start, however far
// the two clocks differ (up to 1/BLOCK_FRAMES, 1560 ppm).

#include <array>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;

    // The FIFO's fill, averaged over time across a window, is held between
    // these (in samples): enough that a fragment of the second stream (up to
    // two blocks) arriving a block late still finds samples queued. Averaged
    // over time, since the fill seen at each block depends on where the
    // fragments fall between blocks, which slides as the clocks differ; and
    // not the lowest fill, which a late fragment now and then makes jump.
    static constexpr std::size_t TARGET_LOW = 1280;   // 80 ms
    static constexpr std::size_t TARGET_HIGH = 1360;  // 85 ms
    // A mean this far outside the band is set right at once (a start, a
    // reconnection): samples cut, or silence put before the queue; the slips
    // only follow the clocks.
    static constexpr std::size_t RESYNC_OUTSIDE = BLOCK_FRAMES;
    static constexpr std::size_t WINDOW_BLOCKS = 50;      // 2 s
    static constexpr std::size_t CAPACITY = SAMPLE_RATE;  // 1 s

    StreamMixer();

    // The computer's sound, any chunk size, as it arrives at `now`.
    void push_secondary(const std::int16_t* samples, std::size_t n,
                        Clock::time_point now = Clock::now());
    // One block of the microphone, mixed in place with as much of the
    // computer's sound, at `now`.
    void mix(std::int16_t* block, Clock::time_point now = Clock::now());
    // Forgets the computer's sound queued so far (its stream reconnects).
    void reset_secondary();

    // Samples queued of the computer's sound; for tests.
    std::size_t queued() const { return count_; }

  private:
    std::int16_t pop();
    // Adds the fill since the last event to the window's time integral.
    void account(Clock::time_point now);
    void steer();

    std::vector<std::int16_t> fifo_;
    std::size_t head_ = 0;  // oldest sample
    std::size_t count_ = 0;
    double window_integral_ = 0;  // samples × seconds
    double window_seconds_ = 0;
    std::size_t window_blocks_ = 0;
    Clock::time_point last_event_{};
    int slip_ = 0;          // per block from now: +1 drops a sample, -1 repeats one
    std::size_t hold_ = 0;  // silent samples to give before the queue's next
    std::int16_t last_ = 0;
};

}  // namespace norvale
