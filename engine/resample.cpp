#include "engine/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace norvale {
namespace {

constexpr int UP = 3;    // 16 kHz * 3 = 48 kHz
constexpr int DOWN = 2;  // 48 kHz / 2 = 24 kHz
constexpr int T = Resampler16kTo24k::TAPS_PER_PHASE;
constexpr int LENGTH = UP * T;
constexpr int SHIFT = 14;  // Q14 coefficients: a phase's |taps| sum stays far below 2^31 / 2^29

using Phases = std::array<std::array<std::int16_t, T>, UP>;

// Low-pass at 7.8 kHz of the 48 kHz upsampled stream (just under the 8 kHz
// Nyquist limit of the input), Kaiser window (beta 7): flat to 6 kHz, images
// of the input 80 dB down. Each phase is normalised to a DC gain of exactly 1
// and stored reversed, so one output is a dot product with the T newest
// input samples.
Phases design() {
    const double cutoff = 7800.0 / 48000.0;
    const double beta = 7.0;
    const double centre = (LENGTH - 1) / 2.0;
    std::array<double, LENGTH> h{};
    for (int n = 0; n < LENGTH; ++n) {
        const double x = n - centre;
        const double sinc =
            x == 0.0 ? 2 * cutoff
                     : std::sin(2 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
        const double r = x / centre;
        const double w =
            std::cyl_bessel_i(0.0, beta * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, beta);
        h[n] = sinc * w;
    }
    Phases phases{};
    for (int p = 0; p < UP; ++p) {
        double sum = 0;
        for (int j = 0; j < T; ++j) sum += h[UP * j + p];
        int total = 0;
        for (int j = 0; j < T; ++j) {
            const auto q = static_cast<int>(std::lround(h[UP * j + p] / sum * (1 << SHIFT)));
            phases[p][T - 1 - j] = static_cast<std::int16_t>(q);
            total += q;
        }
        // Rounding may leave the sum a unit off: put it on the largest tap.
        auto largest = std::max_element(phases[p].begin(), phases[p].end());
        *largest = static_cast<std::int16_t>(*largest + ((1 << SHIFT) - total));
    }
    return phases;
}

const Phases& phases() {
    static const Phases p = design();
    return p;
}

inline std::int16_t dot(const std::int16_t* coef, const std::int16_t* x) {
    std::int32_t acc = 1 << (SHIFT - 1);
    for (int i = 0; i < T; ++i) acc += static_cast<std::int32_t>(coef[i]) * x[i];
    return static_cast<std::int16_t>(std::clamp(acc >> SHIFT, -32768, 32767));
}

}  // namespace

void Resampler16kTo24k::process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
    const Phases& ph = phases();
    window_.assign(history_.begin(), history_.end());
    window_.insert(window_.end(), in.begin(), in.end());
    const int n = static_cast<int>(in.size());
    // Output at upsampled position u needs the input up to u / UP; its T-sample
    // window starts there in window_ (history_ supplies the T-1 before it).
    int u = phase_;
    out.reserve(out.size() + static_cast<std::size_t>(n) * UP / DOWN + 1);
    for (; u / UP < n; u += DOWN) out.push_back(dot(ph[u % UP].data(), window_.data() + u / UP));
    phase_ = u - UP * n;
    std::copy(window_.end() - (T - 1), window_.end(), history_.begin());
}

void Resampler16kTo24k::reset() {
    history_.fill(0);
    phase_ = 0;
}

}  // namespace norvale
