// Level, device listing and the audio-thread hand-off, without a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/audio_ring.h"

namespace norvale {
namespace {

struct LevelCase {
    const char* name;
    std::vector<std::int16_t> samples;
    double expected;
};

TEST(AudioLevel, TableOfBlocks) {
    const std::size_t n = BLOCK_FRAMES;
    std::vector<std::int16_t> alternating(n);
    for (std::size_t i = 0; i < n; ++i) alternating[i] = i % 2 ? 16384 : -16384;
    std::vector<std::int16_t> half_zero(n, 0);
    for (std::size_t i = 0; i < n / 2; ++i) half_zero[i] = 32767;
    const std::vector<LevelCase> cases = {
        {"zeros", std::vector<std::int16_t>(n, 0), 0.0},
        {"all -32768", std::vector<std::int16_t>(n, -32768), 1.0},
        {"alternating half scale", alternating, 0.5},
        {"half the block at full scale", half_zero, 32767.0 / 32768.0 / std::sqrt(2.0)},
        {"one sample of 1",
         [&] {
             std::vector<std::int16_t> v(n, 0);
             v[100] = 1;
             return v;
         }(),
         std::sqrt(1.0 / n) / 32768.0},
    };
    for (const auto& c : cases) {
        const double level = compute_level(c.samples);
        if (c.expected == 0.0 || c.expected == 1.0)
            EXPECT_EQ(level, c.expected) << c.name;
        else
            EXPECT_NEAR(level, c.expected, c.expected * 1e-5) << c.name;
    }
}

TEST(AudioLevel, IsComputedInSinglePrecision) {
    // 3 / 32768 is not a float: the double result must be the float's value.
    const std::vector<std::int16_t> threes(BLOCK_FRAMES, 3);
    const double level = compute_level(threes);
    EXPECT_EQ(level, static_cast<double>(3.0f / 32768.0f));
}

TEST(InputDevices, KeepsOnlyDevicesWithInputsAtTheirListPosition) {
    const std::vector<DeviceSummary> all = {
        {"HDMI out", 0}, {"USB mic", 2}, {"speakers", 0}, {"headset", 1}};
    struct Case {
        const char* name;
        int default_index;
        std::vector<InputDevice> expected;
    };
    const std::vector<Case> cases = {
        {"default is an input", 3, {{1, "USB mic", 2, false}, {3, "headset", 1, true}}},
        {"default has no inputs", 0, {{1, "USB mic", 2, false}, {3, "headset", 1, false}}},
        {"no default determinable", -1, {{1, "USB mic", 2, false}, {3, "headset", 1, false}}},
    };
    for (const auto& c : cases) {
        const auto got = input_devices_from(all, c.default_index);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, c.expected[i].index) << c.name;
            EXPECT_EQ(got[i].name, c.expected[i].name) << c.name;
            EXPECT_EQ(got[i].channels, c.expected[i].channels) << c.name;
            EXPECT_EQ(got[i].is_default, c.expected[i].is_default) << c.name;
        }
    }
    EXPECT_TRUE(input_devices_from({}, -1).empty());
}

std::vector<std::int16_t> ramp(std::int16_t start, std::size_t frames = BLOCK_FRAMES) {
    std::vector<std::int16_t> v(frames);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(start + i);
    return v;
}

TEST(BlockQueue, DeliversBlocksInOrderAndDropsNewOnesWhenFull) {
    auto q = std::make_unique<BlockQueue>();
    for (std::uint32_t i = 0; i < BlockQueue::CAPACITY + 5; ++i) {
        const auto block = ramp(static_cast<std::int16_t>(i));
        q->push(block.data(), block.size(), true);
    }
    std::vector<std::int16_t> firsts;
    q->drain([&](const AudioBlock& b) {
        EXPECT_EQ(b.frames, BLOCK_FRAMES);
        EXPECT_EQ(b.level, static_cast<float>(compute_level(b.samples)));
        firsts.push_back(b.samples[0]);
    });
    ASSERT_EQ(firsts.size(), BlockQueue::CAPACITY);
    for (std::size_t i = 0; i < firsts.size(); ++i)
        EXPECT_EQ(firsts[i], static_cast<std::int16_t>(i));

    // Room again after draining.
    const auto block = ramp(7);
    q->push(block.data(), block.size(), false);
    int n = 0;
    q->drain([&](const AudioBlock& b) {
        EXPECT_EQ(b.samples[0], 7);
        EXPECT_EQ(b.level, 0.0f);  // not asked for
        ++n;
    });
    EXPECT_EQ(n, 1);
}

// A host that hands over two or three blocks at once must cost one wake-up of
// the delivery thread, not one per block: only a sleeping consumer is woken.
TEST(BlockQueue, WakesTheConsumerOnlyWhenItSleeps) {
    auto q = std::make_unique<BlockQueue>();
    const auto block = ramp(0);
    for (int i = 0; i < 3; ++i) q->push(block.data(), block.size(), false);
    q->wake();
    EXPECT_EQ(q->wakeups_sent(), 0u) << "nobody sleeps, nobody to wake";

    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        for (;;) {
            const auto seen = q->wake_count();
            q->drain([&](const AudioBlock&) { received.fetch_add(1); });
            if (done.load()) return;
            q->wait(seen);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto eventually = [&](auto condition) {
        while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return condition();
    };
    ASSERT_TRUE(eventually([&] { return received == 3 && q->consumer_asleep(); }));
    q->push(block.data(), block.size(), false);
    EXPECT_TRUE(eventually([&] { return received == 4; }));
    EXPECT_EQ(q->wakeups_sent(), 1u);

    // A host buffer of two blocks and a half: three blocks, one wake-up.
    const auto buffer = ramp(0, 2 * BLOCK_FRAMES + BLOCK_FRAMES / 2);
    ASSERT_TRUE(eventually([&] { return q->consumer_asleep(); }));
    q->push_all(buffer.data(), buffer.size(), true);
    EXPECT_TRUE(eventually([&] { return received == 7; }));
    EXPECT_EQ(q->wakeups_sent(), 2u);

    ASSERT_TRUE(eventually([&] { return q->consumer_asleep(); }));
    done.store(true);
    q->wake();  // closing wakes it too
    consumer.join();
    EXPECT_EQ(q->wakeups_sent(), 3u);
}

TEST(BlockQueue, CutsAHostBufferIntoBlocksWithTheirLevels) {
    auto q = std::make_unique<BlockQueue>();
    const auto buffer = ramp(-900, 2 * BLOCK_FRAMES + 100);
    q->push_all(buffer.data(), buffer.size(), true);
    std::vector<std::int16_t> joined;
    std::vector<std::uint32_t> frames;
    std::size_t at = 0;
    q->drain([&](const AudioBlock& b) {
        frames.push_back(b.frames);
        const std::span<const std::int16_t> part(buffer.data() + at, b.frames);
        EXPECT_EQ(b.level, static_cast<float>(compute_level(part)));
        joined.insert(joined.end(), b.samples.begin(), b.samples.begin() + b.frames);
        at += b.frames;
    });
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{BLOCK_FRAMES, BLOCK_FRAMES, 100}));
    EXPECT_EQ(joined, buffer);
}

TEST(BlockQueue, WakesAWaitingConsumerForEveryBlock) {
    auto q = std::make_unique<BlockQueue>();
    constexpr int blocks = 2000;
    std::atomic<int> received{0};
    bool in_order = true;
    std::thread consumer([&] {
        while (received < blocks) {
            const auto seen = q->wake_count();
            q->drain([&](const AudioBlock& b) {
                in_order = in_order && b.samples[0] == static_cast<std::int16_t>(received.load());
                received.fetch_add(1);
            });
            if (received < blocks) q->wait(seen);
        }
    });
    for (int i = 0; i < blocks; ++i) {
        const auto block = ramp(static_cast<std::int16_t>(i));
        // Never more than the ring holds in flight, so nothing is dropped.
        while (q->wake_count() - static_cast<std::uint32_t>(received) >= BlockQueue::CAPACITY)
            std::this_thread::yield();
        q->push(block.data(), block.size(), false);
    }
    consumer.join();
    EXPECT_EQ(received, blocks);
    EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace norvale
