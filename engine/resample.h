#pragma once
// 16 kHz to 24 kHz (3/2) resampling of mono 16-bit PCM: a polyphase
// windowed-sinc low-pass interpolator. The filter state carries over from one
// chunk to the next, so a stream of chunks resamples as one signal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvale {

class Resampler16kTo24k {
  public:
    static constexpr int TAPS_PER_PHASE = 24;

    // Appends the output for `in` to `out`: 3/2 as many samples (exactly that
    // for chunks of even length; odd lengths even out over two chunks).
    void process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);

    // Forgets the stream: the next chunk starts a new signal.
    void reset();

  private:
    std::array<std::int16_t, TAPS_PER_PHASE - 1> history_{};
    std::vector<std::int16_t> window_;  // history, then the chunk
    int phase_ = 0;                     // position of the next output, in 1/3 input samples
};

}  // namespace norvale
