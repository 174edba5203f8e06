// Level, device listing and the audio-thread hand-off, without a device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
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
    EXPECT_EQ(q->queued(), BlockQueue::CAPACITY);
    EXPECT_EQ(q->dropped(), 5u);
    std::vector<std::int16_t> firsts;
    q->drain([&](const AudioBlock& b) {
        EXPECT_EQ(b.frames, BLOCK_FRAMES);
        EXPECT_EQ(b.level, static_cast<float>(compute_level(b.samples)));
        firsts.push_back(b.samples[0]);
    });
    ASSERT_EQ(firsts.size(), BlockQueue::CAPACITY);
    EXPECT_EQ(q->queued(), 0u);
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

// True once `condition` holds; false when it still does not after `bound`.
template <class Condition>
bool within(std::chrono::seconds bound, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::yield();
    }
    return true;
}

// A consumer as the capture's delivery thread is one: drains the queue, then
// sleeps on it until the next block or wake(). Stopping wakes it; so does its
// destruction, so a failed assertion never leaves it asleep.
class Consumer {
  public:
    Consumer(BlockQueue& q, std::function<void(const AudioBlock&)> on_block)
        : q_(q), on_block_(std::move(on_block)), thread_([this] { run(); }) {}
    ~Consumer() { stop(); }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        q_.wake();
        thread_.join();
    }

  private:
    void run() {
        for (;;) {
            const auto seen = q_.wake_count();
            q_.drain(on_block_);
            if (stop_.load()) return;
            q_.wait(seen);
        }
    }

    BlockQueue& q_;
    std::function<void(const AudioBlock&)> on_block_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A host that hands over two or three blocks at once must cost one wake-up of
// the delivery thread, not one per block: only a sleeping consumer is woken.
TEST(BlockQueue, WakesTheConsumerOnlyWhenItSleeps) {
    using std::chrono::seconds;
    auto q = std::make_unique<BlockQueue>();
    const auto block = ramp(0);
    for (int i = 0; i < 3; ++i) q->push(block.data(), block.size(), false);
    q->wake();
    EXPECT_EQ(q->wakeups_sent(), 0u) << "nobody sleeps, nobody to wake";

    std::atomic<int> received{0};
    Consumer consumer(*q, [&](const AudioBlock&) { received.fetch_add(1); });
    ASSERT_TRUE(within(seconds(10), [&] { return received == 3 && q->consumer_asleep(); }))
        << "received " << received << " of 3 blocks, asleep: " << q->consumer_asleep();
    q->push(block.data(), block.size(), false);
    EXPECT_TRUE(within(seconds(10), [&] { return received == 4; }))
        << "received " << received << " of 4 blocks";
    EXPECT_EQ(q->wakeups_sent(), 1u);

    // A host buffer of two blocks and a half: three blocks, one wake-up.
    const auto buffer = ramp(0, 2 * BLOCK_FRAMES + BLOCK_FRAMES / 2);
    ASSERT_TRUE(within(seconds(10), [&] { return q->consumer_asleep(); }))
        << "the consumer never went back to sleep after " << received << " blocks";
    q->push_all(buffer.data(), buffer.size(), true);
    EXPECT_TRUE(within(seconds(10), [&] { return received == 7; }))
        << "received " << received << " of 7 blocks";
    EXPECT_EQ(q->wakeups_sent(), 2u);

    ASSERT_TRUE(within(seconds(10), [&] { return q->consumer_asleep(); }))
        << "the consumer never went back to sleep after " << received << " blocks";
    consumer.stop();  // closing wakes it too
    EXPECT_EQ(q->wakeups_sent(), 3u);
    EXPECT_EQ(q->dropped(), 0u);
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

// A producer that keeps at most CAPACITY blocks in flight loses none, however
// the threads interleave. A consumer that lingers in the callback after taking
// a block holds the ring full for longer: the block is freed only once the
// callback returns, and a producer that counted taken blocks as free would
// have its next one dropped.
TEST(BlockQueue, WakesAWaitingConsumerForEveryBlock) {
    for (const bool lingers : {false, true}) {
        SCOPED_TRACE(lingers ? "the consumer lingers after taking a block" : "a quick consumer");
        auto q = std::make_unique<BlockQueue>();
        constexpr int blocks = 2000;
        std::atomic<int> received{0};
        bool in_order = true;  // the consumer's, read after it stopped
        Consumer consumer(*q, [&](const AudioBlock& b) {
            in_order = in_order && b.samples[0] == static_cast<std::int16_t>(received.load());
            received.fetch_add(1);
            if (lingers) std::this_thread::yield();
        });
        bool in_time = true;
        for (int i = 0; i < blocks && in_time; ++i) {
            const auto block = ramp(static_cast<std::int16_t>(i));
            // Room is what the ring has freed, not what the consumer has taken.
            in_time = within(std::chrono::seconds(20),
                             [&] { return q->queued() < BlockQueue::CAPACITY; });
            if (in_time) q->push(block.data(), block.size(), false);
        }
        in_time = in_time && within(std::chrono::seconds(20), [&] { return received == blocks; });
        const bool asleep = q->consumer_asleep();
        consumer.stop();
        EXPECT_TRUE(in_time) << "received " << received << " of " << blocks << " blocks, "
                             << q->dropped() << " dropped, consumer asleep: " << asleep;
        EXPECT_EQ(q->dropped(), 0u);
        EXPECT_TRUE(in_order);
    }
}

}  // namespace
}  // namespace norvale
