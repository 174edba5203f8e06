// The level bar's filter, and the workers that list devices and open the level
// monitor's stream off the GUI thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "tests/support/qt_app.h"
#include "ui/level_monitor.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

// One call per 40 ms block.
TEST(LevelThrottle, PassesOnlyVisibleChangesAtMostOncePerFiftyMilliseconds) {
    struct Step {
        double level;
        bool passes;
    };
    const Step steps[] = {
        {0.0, true},                   // the first level always shows
        {0.001, false},                // still 0 on the bar
        {0.0024, false},               // still 0
        {0.1, true},                   // 40
        {0.2, false},                  // 80, but only 40 ms after the last
        {0.2, true},                   // held back, now goes out although unchanged since
        {0.2, false},                  // unchanged
        {0.9, true},                   // 100, 80 ms after the last
        {0.0, false},                  // 0, 40 ms after: held back
        {0.0, true},                   // goes out with the next block
        {0.0, false},                  // silence stays silent: nothing crosses
        {0.0, false},    {0.5, true},  // sound after a quiet: at once
    };
    LevelThrottle throttle;
    int block = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(throttle.pass(s.level), s.passes) << "block " << block;
        ++block;
    }

    // Speech that changes the bar at every block: one block in two.
    LevelThrottle busy;
    int passed = 0;
    for (int i = 0; i < 250; ++i) passed += busy.pass((i % 100) * 0.0025);  // 10 s
    EXPECT_EQ(passed, 125);
}

// With the bar's visible step, changes the bar would not show are dropped, not
// held back; either end of the range always shows.
TEST(LevelThrottle, DropsChangesSmallerThanTheVisibleStep) {
    struct Step {
        double level;
        bool passes;
    };
    const Step steps[] = {
        {0.1, true},      // 40: the first level always shows
        {0.1, false},     // 40 (40 ms later)
        {0.1026, false},  // 41: under the step of 3
        {0.1051, false},  // 42: still under it, from the 40 shown
        {0.1076, true},   // 43: three from the 40 shown
        {0.1, false},     // 40, but only 40 ms after the last
        {0.1, true},      // goes out with the next block
        {0.1, false},     // unchanged
        {0.0026, true},   // 1: far enough
        {0.0, false},     // 0, 40 ms after
        {0.0, true},      // 0, an end of the range: shows although one away
        {0.0, false},     // unchanged
        {0.2476, true},   // 99
        {0.25, false},    // 100, 40 ms after
        {0.25, true},     // 100, the other end
        {0.2476, false},  // 99: one away, not shown
        {0.2476, false},
    };
    LevelThrottle throttle;
    int block = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(throttle.pass(s.level, 3), s.passes) << "block " << block;
        ++block;
    }

    // A noisy room: the level jitters by one unit and nothing crosses.
    LevelThrottle room;
    int passed = 0;
    for (int i = 0; i < 250; ++i) passed += room.pass((8 + i % 2) * 0.0025 + 0.0001, 2);  // 10 s
    EXPECT_EQ(passed, 1);
}

// The level monitor's stream hands over a host buffer of blocks at once: at
// most one of its levels crosses, since the others would be painted over in
// the same instant.
TEST(LevelThrottle, MonitorPassesOneLevelPerHostBuffer) {
    const int blocks = static_cast<int>(RELAXED_BLOCKS);
    LevelThrottle monitor(MONITOR_LEVEL_INTERVAL_MS);
    std::vector<int> passed_in(250 / blocks + 1);
    for (int i = 0; i < 250; ++i)  // 10 s of speech that changes the bar at every block
        passed_in[i / blocks] += monitor.pass((i * 7 % 100) * 0.0025, 2);
    for (std::size_t b = 0; b < passed_in.size(); ++b) EXPECT_LE(passed_in[b], 1) << "buffer " << b;
    EXPECT_EQ(std::count(passed_in.begin(), passed_in.end(), 1), 250 / blocks);

    // A change held back still goes out with a later block.
    LevelThrottle settle(MONITOR_LEVEL_INTERVAL_MS);
    EXPECT_TRUE(settle.pass(0.1));
    int blocks_until = 0;
    while (!settle.pass(0.2) && blocks_until < 10) ++blocks_until;
    EXPECT_EQ(blocks_until, blocks - 1);
}

TEST(LevelPercent, AsTheBarShowsIt) {
    const std::pair<double, int> cases[] = {{0.3, 100},  {0.1, 40}, {0.0024, 0},
                                            {0.0025, 1}, {0.0, 0},  {7.0, 100}};
    for (const auto& [level, shown] : cases) EXPECT_EQ(level_percent(level), shown) << level;
}

class LevelMonitorWorkers : public ::testing::Test {
  protected:
    void SetUp() override {
        test::core_app();
        if (!std::getenv("NORVALE_TEST_MIC_RAW"))
            GTEST_SKIP() << "needs the test session's virtual microphone";
    }

    int first_device() {
        DeviceLister lister;
        std::vector<InputDevice> devices;
        bool done = false;
        QObject context;
        lister.list(
            &context,
            [&](InputListing l) {
                devices = std::move(l.devices);
                done = true;
            },
            [&](const QString&) { done = true; });
        EXPECT_TRUE(lister.pending());
        EXPECT_TRUE(test::process_until([&] { return done; }, 10s));
        EXPECT_FALSE(lister.pending());
        for (const auto& d : devices)
            if (d.is_default) return d.index;
        return devices.empty() ? -1 : devices.front().index;
    }
};

// A second open supersedes the first: only the second is handed over, and the
// first closed its stream itself.
TEST_F(LevelMonitorWorkers, OnlyTheLatestOpenIsHandedOver) {
    const int device = first_device();
    ASSERT_GE(device, 0);
    MonitorOpener opener;
    std::vector<std::shared_ptr<MicCapture>> ready;
    std::atomic<int> first_levels{0}, second_levels{0};
    auto keep = [&](std::shared_ptr<MicCapture> c) { ready.push_back(std::move(c)); };
    auto fail = [](const QString& m) { ADD_FAILURE() << m.toStdString(); };
    opener.open(
        device, [&](double) { ++first_levels; }, keep, fail);
    opener.open(
        device, [&](double) { ++second_levels; }, keep, fail);
    ASSERT_TRUE(test::process_until([&] { return second_levels > 5; }, 10s));
    test::process_until([] { return false; }, 200ms);  // anything late would arrive now
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_TRUE(ready[0]->capturing());
    const int first_after = first_levels;
    test::process_until([] { return false; }, 200ms);
    EXPECT_EQ(first_levels, first_after);  // the superseded stream delivers nothing more

    // Cancelled before it finished: nothing is handed over.
    ready.clear();
    opener.open(
        device, [](double) {}, keep, fail);
    opener.cancel();
    test::process_until([] { return false; }, 500ms);
    EXPECT_TRUE(ready.empty());
}

TEST_F(LevelMonitorWorkers, AFailedOpenReportsPortAudiosMessage) {
    MonitorOpener opener;
    QString failure;
    opener.open(
        9999, [](double) {}, [](std::shared_ptr<MicCapture>) { ADD_FAILURE(); },
        [&](const QString& m) { failure = m; });
    ASSERT_TRUE(test::process_until([&] { return !failure.isEmpty(); }, 10s));
    EXPECT_TRUE(failure.contains("Invalid device")) << failure.toStdString();
}

}  // namespace
