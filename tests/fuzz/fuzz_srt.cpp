// normalize + to_srt on any list of segments, as edited sessions can hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>

#include "subtitles/srt.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

namespace {

// Mostly plausible times, now and then any double, NaN or an infinity.
double time_of(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return in.ConsumeFloatingPoint<double>();
        case 1:
            return std::nan("");
        case 2:
            return in.ConsumeBool() ? INFINITY : -INFINITY;
        default:
            return in.ConsumeIntegralInRange<int>(-1000, 400000) / 100.0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<Segment> segments;
    while (in.remaining_bytes() > 0 && segments.size() < 64) {
        Segment s;
        s.start = time_of(in);
        s.end = time_of(in);
        s.text = in.ConsumeRandomLengthString(200);
        segments.push_back(std::move(s));
    }
    const auto cues = normalize(segments);
    if (cues.size() > segments.size()) std::abort();
    for (const auto& cue : cues) fuzz::abort_if_empty(cue.text);
    const auto text = to_srt(cues);
    // The BOM (U+FEFF) comes first, whatever the cues.
    if (text.rfind("\xEF\xBB\xBF", 0) != 0) std::abort();
    return 0;
}
