#pragma once
// Hand-off from PortAudio's audio thread to the capture's delivery thread: a
// preallocated single-producer/single-consumer ring of blocks. The producer
// side never locks, allocates or waits, and wakes the consumer only when it is
// asleep: a host that hands over two or three blocks at once costs one wake-up.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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
        store(samples, std::min(frames, BLOCK_FRAMES), with_level);
        wake();
    }

    // Audio thread. Cuts a host buffer into blocks of BLOCK_FRAMES (the last
    // one may be shorter) and queues them with a single wake-up.
    void push_all(const std::int16_t* samples, std::size_t frames, bool with_level) {
        store_all(samples, frames, with_level);
        wake();
    }

    // Audio thread. As push_all, but wakes nobody: for a consumer that is
    // woken another way.
    void store_all(const std::int16_t* samples, std::size_t frames, bool with_level) {
        for (std::size_t at = 0; at < frames; at += BLOCK_FRAMES)
            store(samples + at, std::min(frames - at, BLOCK_FRAMES), with_level);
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
    std::uint32_t wake_count() const { return wake_.load(std::memory_order_seq_cst); }

    // Consumer: sleeps unless a block or a wake() came after wake_count() gave
    // `seen`. May return early; callers drain and wait again.
    void wait(std::uint32_t seen) {
        // Announced before the check, so a producer either sees the consumer
        // asleep or the consumer sees its block.
        asleep_.store(1, std::memory_order_seq_cst);
        if (wake_.load(std::memory_order_seq_cst) == seen) sleep();
        asleep_.store(0, std::memory_order_relaxed);
    }

    // Any thread: wakes the consumer without a block (closing). Wait-free.
    void wake() {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        if (asleep_.exchange(0, std::memory_order_seq_cst) == 0) return;
        wakeups_.fetch_add(1, std::memory_order_relaxed);
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&asleep_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
#else
        asleep_.notify_one();
#endif
    }

    // How many times a push or wake() had to wake a sleeping consumer, and
    // whether it sleeps (or is about to) now; for tests.
    std::uint32_t wakeups_sent() const {
        return wakeups_.load(std::memory_order_relaxed);
    }
    bool consumer_asleep() const {
        return asleep_.load(std::memory_order_seq_cst) != 0;
    }

    // Producer: blocks stored that drain has not freed yet. A block stays
    // counted until drain's callback for it has returned.
    std::uint32_t queued() const {
        return write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    }
    // Blocks refused because the ring was full; for tests.
    std::uint32_t dropped() const {
        return dropped_.load(std::memory_order_relaxed);
    }

  private:
    void store(const std::int16_t* samples, std::size_t frames, bool with_level) {
        const std::uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == CAPACITY) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        AudioBlock& b = slots_[w % CAPACITY];
        b.frames = static_cast<std::uint32_t>(frames);
        std::copy_n(samples, frames, b.samples.begin());
        b.level = with_level ? block_level(samples, frames) : 0.0f;
        write_.store(w + 1, std::memory_order_release);
    }

    // Straight to the kernel: std::atomic::wait first spins on sched_yield,
    // a handful of system calls per block for a thread that then sleeps anyway.
    void sleep() {
#if defined(__linux__)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&asleep_), FUTEX_WAIT_PRIVATE, 1,
                nullptr, nullptr, 0);
#else
        asleep_.wait(1, std::memory_order_seq_cst);
#endif
    }

    alignas(64) std::atomic<std::uint32_t> write_{0};
    alignas(64) std::atomic<std::uint32_t> read_{0};
    alignas(64) std::atomic<std::uint32_t> wake_{0};
    std::atomic<std::uint32_t> asleep_{0};  // 1 while the consumer sleeps or is about to
    std::atomic<std::uint32_t> wakeups_{0};
    std::atomic<std::uint32_t> dropped_{0};
    std::array<AudioBlock, CAPACITY> slots_;
};

}  // namespace norvale
