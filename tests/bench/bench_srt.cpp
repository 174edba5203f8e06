// normalize plus to_srt of a long session: 100,000 cues (goal: 50 ms or less).
#include <benchmark/benchmark.h>

#include "subtitles/srt.h"

namespace {

std::vector<norvale::Segment> long_session(size_t n) {
    std::vector<norvale::Segment> segs;
    segs.reserve(n);
    const char* texts[] = {"오늘 회의에서는 다음 분기 계획을 논의하겠습니다.",
                           " The quarterly numbers are better than expected. ",
                           "질문이 있으시면\n언제든지 말씀해 주세요.", "Thank you."};
    double t = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Every seventh cue overlaps the next one, every eleventh ends before it starts.
        const double len = i % 11 == 0 ? -0.5 : i % 7 == 0 ? 4.0 : 2.2;
        segs.push_back({t, t + len, texts[i % 4]});
        t += 2.5;
    }
    return segs;
}

void BM_NormalizeAndToSrt(benchmark::State& state) {
    const auto segs = long_session(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        const auto srt = norvale::to_srt(norvale::normalize(segs));
        bytes = srt.size();
        benchmark::DoNotOptimize(srt.data());
    }
    state.counters["srt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NormalizeAndToSrt)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Normalize(benchmark::State& state) {
    const auto segs = long_session(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(norvale::normalize(segs).data());
}
BENCHMARK(BM_Normalize)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ToSrt(benchmark::State& state) {
    const auto segs = norvale::normalize(long_session(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(norvale::to_srt(segs).data());
}
BENCHMARK(BM_ToSrt)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
