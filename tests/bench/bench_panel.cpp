// The GUI thread's work per tick of the opacity slider once the overlay shows
// (empty, then with the preview caption): the settings read from the widgets,
// the overlay re-laid and repainted, and whatever saving a tick costs (credential store, settings
// file). Run it in the test session so the credential store is the real
// Secret Service:
// scripts/test-session.sh build/tests/bench/bench_panel
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/config.h"
#include "tests/support/widgets.h"
#include "ui/main_window.h"
#include "ui/overlay.h"

namespace {

using norvale::test::widget;

norvale::MainWindow* panel = nullptr;

void BM_OpacitySliderTick(benchmark::State& state) {
    // 0: the overlay shows no caption; 1: it shows the preview caption pair.
    if (state.range(0)) {
        widget<QPushButton>(*panel, "btn_preview")->click();
    } else {
        panel->ensure_overlay();
    }
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) % 101;
        widget<QSlider>(*panel, "sl_opacity")->setValue(value);  // what a drag does per step
        QApplication::processEvents();                           // the overlay's repaint
    }
    panel->read_from_ui();  // after the timed loop: the drag's one save
}
BENCHMARK(BM_OpacitySliderTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// One save of the settings: both keys to the credential store, the file
// written and synced.
void BM_SettingsSave(benchmark::State& state) {
    for (auto _ : state) panel->read_from_ui();
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    // Never the developer's own settings.
    std::string dir = (std::filesystem::temp_directory_path() / "norvale-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("NORVALE_APP_DIR", dir.c_str(), 1);

    std::string platform = "offscreen:configfile=" NORVALE_TEST_UI_DIR "/two_screens.json";
    char flag[] = "-platform";
    char* qt_argv[] = {argv[0], flag, platform.data(), nullptr};
    int qt_argc = 3;
    QApplication app(qt_argc, qt_argv);
    {
        norvale::MainWindow window(norvale::User{"uid-1", "bench@example.com", "id", "", 0});
        widget<QLineEdit>(window, "ed_dg")
            ->setText("dg-bench-key");  // keys present, as in developer mode
        widget<QLineEdit>(window, "ed_oa")->setText("oa-bench-key");
        window.read_from_ui();
        // The test session's microphone delivers faster than real time: its
        // level updates would be measured with the ticks.
        window.mic().stop();
        panel = &window;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        window.close();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
