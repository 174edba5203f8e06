#include "engine/audio_mix.h"

#include <algorithm>
#include <limits>

namespace norvale {

StreamMixer::StreamMixer()
    : fifo_(CAPACITY), window_min_(std::numeric_limits<std::size_t>::max()) {}

void StreamMixer::push_secondary(const std::int16_t* samples, std::size_t n) {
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
    window_min_ = std::numeric_limits<std::size_t>::max();
    window_blocks_ = 0;
    slip_ = 0;
}

std::int16_t StreamMixer::pop() {
    if (count_ == 0) return 0;  // nothing yet: silence
    last_ = fifo_[head_];
    head_ = (head_ + 1) % CAPACITY;
    --count_;
    return last_;
}

void StreamMixer::mix(std::int16_t* block) {
    // The slip goes at a random-free fixed place (mid-block); one sample in 640
    // is far below what a recognizer hears.
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
        std::int16_t s;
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
    window_min_ = std::min(window_min_, count_);
    if (++window_blocks_ < WINDOW_BLOCKS) return;
    // The lowest fill of the window is where the FIFO sits once the second
    // stream's fragment jitter is taken out.
    if (window_min_ > TARGET_HIGH + RESYNC_ABOVE) {
        const std::size_t cut = window_min_ - (TARGET_LOW + TARGET_HIGH) / 2;
        head_ = (head_ + cut) % CAPACITY;
        count_ -= cut;
        slip_ = 0;
    } else if (window_min_ > TARGET_HIGH) {
        slip_ = 1;
    } else if (window_min_ < TARGET_LOW) {
        slip_ = -1;
    } else if ((slip_ > 0 && window_min_ <= (TARGET_LOW + TARGET_HIGH) / 2) ||
               (slip_ < 0 && window_min_ >= (TARGET_LOW + TARGET_HIGH) / 2)) {
        slip_ = 0;  // back in the middle of the band
    }
    window_min_ = std::numeric_limits<std::size_t>::max();
    window_blocks_ = 0;
}

}  // namespace norvale
