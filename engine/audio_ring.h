#pragma once
// Hand-off from PortAudio's audio thread to the capture's delivery thread: a
// preallocated single-producer/single-consumer ring of blocks plus one wake-up
// per block. The producer side never locks, allocates or waits.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/audio.h"

namespace norvale {

struct AudioBlock {
    float level = 0.0f;
    std::uint32_t frames = 0;
    std::array<std::int16_t, BLOCK_FRAMES> samples{};
};

// Single-precision RMS / 32768. Eight partial sums: vectorisable and closer to
// a pairwise sum than one long running total.
inline float block_level(const std::int16_t* samples, std::size_t n) {
    if (n == 0) return 0.0f;
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            const float v = samples[i + k];
            acc[k] += v * v;
        }
    for (; i < n; ++i) {
        const float v = samples[i];
        acc[0] += v * v;
    }
    const float sum =
        ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    return std::sqrt(sum / static_cast<float>(n)) / 32768.0f;
}

class BlockQueue {
  public:
    static constexpr std::uint32_t CAPACITY = 256;  // 10 s of audio

    // Audio thread. Copies the block (up to BLOCK_FRAMES samples) with its level;
    // drops it when the consumer is CAPACITY blocks behind.
    void push(const std::int16_t* samples, std::size_t frames, bool with_level) {
        const std::uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == CAPACITY) return;
        AudioBlock& b = slots_[w % CAPACITY];
        b.frames = static_cast<std::uint32_t>(std::min(frames, BLOCK_FRAMES));
        std::copy_n(samples, b.frames, b.samples.begin());
        b.level = with_level ? block_level(samples, b.frames) : 0.0f;
        write_.store(w + 1, std::memory_order_release);
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }

    // Consumer: calls `f` for every block queued so far, oldest first, and frees them.
    template <class F>
    void drain(F&& f) {
        std::uint32_t r = read_.load(std::memory_order_relaxed);
        while (r != write_.load(std::memory_order_acquire)) {
            f(static_cast<const AudioBlock&>(slots_[r % CAPACITY]));
            read_.store(++r, std::memory_order_release);
        }
    }

    // Consumer: the wake-up count to pass to wait(), read before draining.
    std::uint32_t wake_count() const { return wake_.load(std::memory_order_acquire); }
    void wait(std::uint32_t seen) const { wake_.wait(seen, std::memory_order_acquire); }

    // Any thread: wakes the consumer without a block (closing).
    void wake() {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_all();
    }

  private:
    alignas(64) std::atomic<std::uint32_t> write_{0};
    alignas(64) std::atomic<std::uint32_t> read_{0};
    alignas(64) std::atomic<std::uint32_t> wake_{0};
    std::array<AudioBlock, CAPACITY> slots_;
};

}  // namespace norvale
