// One full paint of the caption overlay: 4 caption pairs at 120 pt with source
// lines, each wrapping onto a second line, on a 1920-pixel-wide screen
// (BM_OverlayPaint); and the paints of a run at the default settings (42 pt,
// 2 pairs, source lines), one for each interim result of the sentence being
// recognized (BM_OverlayInterimPaint), and one for each new caption
// (BM_OverlayNewCaptionPaint).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <string>
#include <utility>

#include "tests/support/board_overlay.h"
#include "ui/overlay.h"

namespace {

void BM_OverlayPaint(benchmark::State& state) {
    norvale::Settings settings;
    settings.font_size = 120;
    settings.max_lines = 4;
    settings.show_source = true;
    norvale::test::BoardOverlay view(settings);
    norvale::CaptionOverlay& overlay = view.overlay;
    for (int i = 0; i < 4; ++i)
        view.add_line(QString("다음 주에는 모든 사람을 위한 자막 기능이 나옵니다 %1").arg(i),
                      QString("Captions for the whole room arrive next week %1").arg(i));
    QImage target(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        overlay.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_OverlayPaint)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_OverlayInterimPaint(benchmark::State& state) {
    norvale::Settings settings;
    settings.show_source = true;
    norvale::test::BoardOverlay view(settings);
    norvale::CaptionOverlay& overlay = view.overlay;
    view.add_line("오늘 회의를 시작하겠습니다.", "Let's start today's meeting.");
    view.add_line("질문은 끝에 받겠습니다.", "Questions at the end.");
    QImage target(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    // As in a run: the lines on screen were painted before, and the event loop
    // ran since.
    overlay.render(&target);
    QCoreApplication::processEvents();
    const QString words[] = {"안녕하세요", "안녕하세요 여러분", "안녕하세요 여러분 반갑습니다"};
    int i = 0;
    for (auto _ : state) {
        view.set_partial(words[i++ % 3]);
        target.fill(Qt::transparent);
        overlay.render(&target);
        benchmark::DoNotOptimize(target.constBits());
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_OverlayInterimPaint)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The paint a new caption waits for at the default settings (source lines on):
// the caption before it is still on screen, painted before.
void BM_OverlayNewCaptionPaint(benchmark::State& state) {
    norvale::Settings settings;
    settings.show_source = true;
    norvale::test::BoardOverlay view(settings);
    norvale::CaptionOverlay& overlay = view.overlay;
    QImage target(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    const std::pair<QString, QString> captions[] = {
        {"오늘 회의를 시작하겠습니다.", "Let's start today's meeting."},
        {"질문은 끝에 받겠습니다.", "Questions at the end."},
        {"안녕하세요, 여러분.", "Hello, everyone."}};
    int i = 0;
    for (auto _ : state) {
        const auto& [source, translation] = captions[i++ % 3];
        view.add_line(source, translation);
        target.fill(Qt::transparent);
        overlay.render(&target);
        benchmark::DoNotOptimize(target.constBits());
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OverlayNewCaptionPaint)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    std::string platform = "offscreen:configfile=" NORVALE_TEST_UI_DIR "/two_screens.json";
    char flag[] = "-platform";
    char* qt_argv[] = {argv[0], flag, platform.data(), nullptr};
    int qt_argc = 3;
    QApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
