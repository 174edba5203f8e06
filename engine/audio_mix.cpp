/*
 * Adds a second audio stream to microphone blocks while absorbing the drift between two device
 * clocks. Pushed samples wait in a ring buffer, mixing a block takes its share from there, and
 * once per window of 50 blocks the time-averaged fill decides whether to cut, pad or slip. Nothing
 * here locks, so pushing, mixing and resetting belong on one thread.
 */
#include "engine/audio_mix.h"

#include <algorithm>

namespace norvale {

StreamMixer::StreamMixer() : fifo_(CAPACITY) {}

// Weights the present fill by the time it has lasted, so it must run before a push or pop changes
// count_. The first event after a reset only sets the starting time.
void StreamMixer::account(Clock::time_point now) {
    if (last_event_ != Clock::time_point{} && now > last_event_) {
        const double dt = std::chrono::duration<double>(now - last_event_).count();
        window_integral_ += static_cast<double>(count_) * dt;
        window_seconds_ += dt;
    }
    last_event_ = now;
}

void StreamMixer::push_secondary(const std::int16_t* samples, std::size_t n,
                                 Clock::time_point now) {
    account(now);
    for (std::size_t i = 0; i < n; ++i) {
        if (count_ == CAPACITY) {  // far behind: the oldest goes
            head_ = (head_ + 1) % CAPACITY;
            --count_;
        }
        fifo_[(head_ + count_) % CAPACITY] = samples[i];
        ++count_;
    }
}

void StreamMixer::reset_secondary() {
    head_ = 0;
    count_ = 0;
    window_integral_ = window_seconds_ = 0;
    window_blocks_ = 0;
    last_event_ = {};
    slip_ = 0;
    hold_ = 0;
}

std::int16_t StreamMixer::pop() {
    if (hold_ > 0) {
        --hold_;
        return 0;
    }
    if (count_ == 0) return 0;  // nothing yet: silence
    last_ = fifo_[head_];
    head_ = (head_ + 1) % CAPACITY;
    --count_;
    return last_;
}

void StreamMixer::mix(std::int16_t* block, Clock::time_point now) {
    account(now);
    // The slip goes at a random-free fixed place (mid-block); one sample in 640
    // is far below what a recognizer hears.
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
        std::int16_t s;
        // Needs two queued samples: one is discarded, the next is used.
        if (i == BLOCK_FRAMES / 2 && slip_ > 0 && count_ > 1) {
            pop();  // dropped
            s = pop();
        } else if (i == BLOCK_FRAMES / 2 && slip_ < 0) {
            s = last_;  // repeated
        } else {
            s = pop();
        }
        const int sum = block[i] + s;
        block[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
    }
    if (++window_blocks_ >= WINDOW_BLOCKS) steer();
}

void StreamMixer::steer() {
    const double mean_fill = window_seconds_ > 0 ? window_integral_ / window_seconds_ : 0.0;
    const auto mean = static_cast<std::size_t>(mean_fill);
    constexpr std::size_t MIDDLE = (TARGET_LOW + TARGET_HIGH) / 2;
    // A mean of 2100 exceeds 1360 + 640, so 780 samples go, back to the middle, 1320. The queue
    // may by now be shorter than its mean, hence min().
    if (mean > TARGET_HIGH + RESYNC_OUTSIDE) {
        const std::size_t cut = std::min(count_, mean - MIDDLE);
        head_ = (head_ + cut) % CAPACITY;
        count_ -= cut;
        slip_ = 0;
    } else if (mean + RESYNC_OUTSIDE < TARGET_LOW) {
        // Silence is given without taking from the queue, which grows meanwhile: a mean of 500
        // holds for 820 samples.
        hold_ = MIDDLE - mean;
        slip_ = 0;
    } else if (mean > TARGET_HIGH) {
        slip_ = 1;
    } else if (mean < TARGET_LOW) {
        slip_ = -1;
    } else if ((slip_ > 0 && mean <= MIDDLE) || (slip_ < 0 && mean >= MIDDLE)) {
        slip_ = 0;  // back in the middle of the band
    }
    window_integral_ = window_seconds_ = 0;
    window_blocks_ = 0;
}

}  // namespace norvale
