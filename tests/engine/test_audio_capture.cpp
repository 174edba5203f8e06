// Real capture from the test session's virtual microphone: an ALSA device that
// plays a speech file (NORVALE_TEST_MIC_RAW) with exact silence around it.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

constexpr std::size_t BLOCK_BYTES = BLOCK_FRAMES * 2;

std::string mic_name() {
    const char* v = std::getenv("NORVALE_TEST_MIC_NAME");
    return v ? v : "";
}

std::vector<std::uint8_t> speech_bytes() {
    const char* path = std::getenv("NORVALE_TEST_MIC_RAW");
    if (!path) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VirtualMic : public ::testing::Test {
  protected:
    void SetUp() override {
        speech = speech_bytes();
        if (mic_name().empty() || speech.empty())
            GTEST_SKIP() << "no virtual microphone; run inside scripts/test-session.sh";
    }
    void capture_the_speech_file(CaptureLatency latency, bool owner_delivers);
    std::vector<std::uint8_t> speech;
};

// Collects the first `wanted` blocks of a capture, in callback order.
struct Recorder {
    explicit Recorder(std::size_t wanted) : wanted(wanted) {}

    MicCapture::PcmCallback pcm() {
        return [this](AudioChunk chunk) {
            std::lock_guard lock(m);
            events += 'P';
            if (chunks.size() < wanted) chunks.push_back(std::move(chunk));
            cv.notify_all();
        };
    }
    MicCapture::LevelCallback level() {
        return [this](double level) {
            std::lock_guard lock(m);
            events += 'L';
            if (levels.size() < wanted) levels.push_back(level);
        };
    }
    // Waits for blocks, not for time; the bound only keeps a broken device from hanging the run.
    bool wait() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return chunks.size() >= wanted; });
    }
    std::size_t received() {
        std::lock_guard lock(m);
        return chunks.size();
    }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> all;
        for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
        return all;
    }

    std::size_t wanted;
    std::mutex m;
    std::condition_variable cv;
    std::vector<AudioChunk> chunks;
    std::vector<double> levels;
    std::string events;
};

std::size_t blocks_in(const std::vector<std::uint8_t>& bytes) {
    return (bytes.size() + BLOCK_BYTES - 1) / BLOCK_BYTES;
}

// RMS / 32768 in double precision, from the file's bytes (zero beyond the end).
double reference_level(const std::vector<std::uint8_t>& bytes, std::size_t block) {
    double sum = 0;
    for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) {
        const std::size_t at = block * BLOCK_BYTES + 2 * i;
        if (at + 1 >= bytes.size()) break;
        const auto s = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
        sum += double(s) * s;
    }
    return std::sqrt(sum / BLOCK_FRAMES) / 32768.0;
}

std::string portaudio_text(PaError err) {
    Pa_Initialize();
    std::string text = Pa_GetErrorText(err);
    Pa_Terminate();
    return text;
}

TEST_F(VirtualMic, ListingShowsItWithItsPortAudioIndexAndChannels) {
    const auto devices = list_input_devices();
    ASSERT_EQ(Pa_Initialize(), paNoError);
    const int total = Pa_GetDeviceCount();
    int found = 0;
    int defaults = 0;
    int previous = -1;
    for (const auto& d : devices) {
        ASSERT_GE(d.index, 0);
        ASSERT_LT(d.index, total);
        EXPECT_GT(d.index, previous);
        previous = d.index;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(d.index);
        EXPECT_EQ(d.name, info->name);
        EXPECT_EQ(d.channels, info->maxInputChannels);
        EXPECT_GT(d.channels, 0);
        EXPECT_EQ(d.is_default, d.index == Pa_GetDefaultInputDevice());
        EXPECT_NE(d.name, "virtual_speaker");  // playback only
        found += d.name == mic_name();
        defaults += d.is_default;
    }
    // The speaker is in PortAudio's full list, so indices skip it.
    bool speaker_listed = false;
    for (int i = 0; i < total; ++i)
        speaker_listed =
            speaker_listed || std::string(Pa_GetDeviceInfo(i)->name) == "virtual_speaker";
    Pa_Terminate();
    EXPECT_TRUE(speaker_listed);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(defaults, 1);
}

// PortAudio probes every device that ALSA's configuration names. The AC-3
// encoder (a52) only plays but loads libavcodec and dozens of codec libraries;
// the listing leaves it out and still finds every input.
TEST_F(VirtualMic, ListingLeavesThePlaybackOnlyEncoderUnloaded) {
    const auto devices = list_input_devices();
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [](const InputDevice& d) { return d.name == mic_name(); }));
    std::ifstream maps("/proc/self/maps");
    const std::string mapped{std::istreambuf_iterator<char>(maps),
                             std::istreambuf_iterator<char>()};
    EXPECT_EQ(mapped.find("libasound_module_pcm_a52"), std::string::npos);
    EXPECT_EQ(mapped.find("libavcodec"), std::string::npos);
}

// An owner's loop that delivers a capture's blocks when its waker is called:
// the waker only counts and signals, as an eventfd write would. Like the run's
// loop it delivers on wake-ups only, so a wake-up the capture failed to give
// shows as a stall (the file device never stops delivering blocks).
struct OwnerLoop {
    static constexpr auto STALL = std::chrono::seconds(5);

    MicCapture::Waker waker() {
        return [this] {
            wakes.fetch_add(1);
            std::lock_guard lock(m);
            cv.notify_all();
        };
    }
    void run(MicCapture& mic) {
        id = std::this_thread::get_id();
        for (int seen = 0;;) {
            bool woken = false;
            {
                std::unique_lock lock(m);
                woken = cv.wait_for(lock, STALL, [&] { return wakes != seen || done; });
                if (done) return;
            }
            // Delivers all the same, so that the test goes on and reports it.
            if (!woken) stalls.fetch_add(1);
            seen = wakes.load();
            mic.deliver();
        }
    }
    void finish() {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    }
    std::atomic<int> wakes{0};
    std::atomic<int> stalls{0};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread::id id;
};

// Both latencies: a relaxed stream gathers several blocks per host period, and
// PortAudio still cuts them into the same 640-frame blocks with their levels.
// Both hand-offs: the capture's own delivery thread, and the owner's loop.
TEST_F(VirtualMic, CapturesTheSpeechFileByteForByteWithItsLevels) {
    for (const bool owner_delivers : {false, true})
        for (const auto latency : {CaptureLatency::low, CaptureLatency::relaxed}) {
            SCOPED_TRACE(latency == CaptureLatency::low ? "low latency" : "relaxed latency");
            SCOPED_TRACE(owner_delivers ? "the owner delivers" : "the capture delivers");
            capture_the_speech_file(latency, owner_delivers);
        }
}

void VirtualMic::capture_the_speech_file(CaptureLatency latency, bool owner_delivers) {
    int index = -1;
    for (const auto& d : list_input_devices())
        if (d.name == mic_name()) index = d.index;
    ASSERT_GE(index, 0);

    const std::size_t speech_blocks = blocks_in(speech);
    Recorder rec(speech_blocks + 10);  // and some silence after the file
    OwnerLoop owner;
    std::set<std::thread::id> delivered_on;
    auto pcm = rec.pcm();
    std::optional<MicCapture> mic;
    mic.emplace(
        index,
        [&](AudioChunk chunk) {
            delivered_on.insert(std::this_thread::get_id());
            pcm(std::move(chunk));
        },
        rec.level(), latency, owner_delivers ? owner.waker() : MicCapture::Waker{});
    mic->start();
    ASSERT_TRUE(mic->capturing());
    std::thread loop;
    struct JoinOnExit {
        OwnerLoop& owner;
        std::thread& loop;
        ~JoinOnExit() {
            owner.finish();
            if (loop.joinable()) loop.join();
        }
    } join_on_exit{owner, loop};
    if (owner_delivers) loop = std::thread([&] { owner.run(*mic); });
    ASSERT_TRUE(rec.wait()) << rec.received() << " of " << rec.wanted << " blocks, " << owner.wakes
                            << " wake-ups of the owner, " << owner.stalls << " stalls";
    owner.finish();
    if (loop.joinable()) loop.join();
    const std::size_t before_stop = rec.chunks.size();
    mic->stop();  // what is left is delivered here, on this thread
    EXPECT_FALSE(mic->capturing());
    EXPECT_GE(rec.chunks.size(), before_stop);
    if (owner_delivers) {
        EXPECT_TRUE(delivered_on.count(owner.id));
        delivered_on.erase(std::this_thread::get_id());
        EXPECT_EQ(delivered_on.size(), 1u);  // no thread of the capture's own
        // One wake-up per host buffer at most, never one per block of it.
        EXPECT_GT(owner.wakes.load(), 0);
        EXPECT_EQ(owner.stalls.load(), 0)
            << "blocks waited " << OwnerLoop::STALL.count() << " s without a wake-up";
        EXPECT_LE(owner.wakes.load(), static_cast<int>(rec.events.size() / 2));
    } else {
        EXPECT_EQ(delivered_on.size(), 1u);
        EXPECT_FALSE(delivered_on.count(std::this_thread::get_id()));
    }

    for (const auto& c : rec.chunks) ASSERT_EQ(c.size(), BLOCK_BYTES);
    const auto got = rec.bytes();
    ASSERT_GE(got.size(), speech.size());
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(speech.size()), got.end(),
                            [](std::uint8_t b) { return b == 0; }));

    // Each block's level arrives just before its chunk.
    ASSERT_GE(rec.events.size(), 2 * rec.wanted);
    for (std::size_t i = 0; i < rec.events.size(); ++i)
        ASSERT_EQ(rec.events[i], i % 2 ? 'P' : 'L') << "event " << i;

    ASSERT_EQ(rec.levels.size(), rec.wanted);
    double loudest = 0;
    for (std::size_t b = 0; b < rec.levels.size(); ++b) {
        const double expected = reference_level(speech, b);
        if (expected == 0.0)
            EXPECT_EQ(rec.levels[b], 0.0) << "silent block " << b;
        else
            EXPECT_NEAR(rec.levels[b], expected, 1e-5) << "block " << b;
        loudest = std::max(loudest, rec.levels[b]);
    }
    EXPECT_EQ(rec.levels.front(), 0.0);  // the padding before the speech
    EXPECT_EQ(rec.levels.back(), 0.0);   // after the file
    EXPECT_GE(loudest, 0.01);
}

TEST_F(VirtualMic, NoDeviceMeansTheDefaultInputAndARestartOpensANewStream) {
    const std::size_t wanted = blocks_in(speech);
    Recorder first(wanted);
    MicCapture mic(std::nullopt, first.pcm());  // no level callback
    mic.start();
    ASSERT_TRUE(first.wait());
    mic.stop();
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), first.bytes().begin()));

    // Stopped captures start again, on a stream that reads the device afresh.
    const std::size_t before = first.events.size();
    mic.stop();  // already stopped: nothing happens
    EXPECT_EQ(first.events.size(), before);
    first.chunks.clear();
    mic.start();
    ASSERT_TRUE(first.wait());
    mic.stop();
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), first.bytes().begin()));
}

TEST_F(VirtualMic, StopWithoutStartDoesNothing) {
    int calls = 0;
    MicCapture mic(0, [&](AudioChunk) { ++calls; });
    EXPECT_NO_THROW(mic.stop());
    EXPECT_NO_THROW(mic.stop());
    EXPECT_FALSE(mic.capturing());
    EXPECT_EQ(calls, 0);
}

TEST_F(VirtualMic, MissingDeviceFailsWithPortAudiosMessage) {
    for (const int index : {9999, -5}) {
        MicCapture mic(index, [](AudioChunk) {});
        try {
            mic.start();
            FAIL() << "device " << index << " opened";
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), portaudio_text(paInvalidDevice));
        }
        EXPECT_FALSE(mic.capturing());
    }
    // PortAudio's initialisation count stayed balanced: a real device still opens.
    Recorder rec(1);
    MicCapture mic(std::nullopt, rec.pcm());
    mic.start();
    EXPECT_TRUE(rec.wait());
}

// The program's last step: it waits for a device probe under way and lets no
// other start, since ending inside one can leave the audio stack's shared
// state locked for every later program.
TEST_F(VirtualMic, AudioHeldForExitKeepsLaterProbesOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] { list_input_devices(); }).detach();
            if (!hold_audio_for_exit(std::chrono::seconds(10))) std::_Exit(2);
            static std::atomic<bool> listed{false};
            std::thread([] {
                list_input_devices();
                listed = true;
            }).detach();
            std::this_thread::sleep_for(std::chrono::seconds(2));  // a listing takes ~0.1 s
            std::_Exit(listed ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VirtualMic, BackendChatterStaysOffStderr) {
    norvale::test::TempDir dir;
    const auto log = dir.path() / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* f = std::fopen(log.c_str(), "w");
    dup2(fileno(f), 2);
    {
        list_input_devices();
        Recorder rec(2);
        MicCapture mic(std::nullopt, rec.pcm());
        mic.start();
        rec.wait();
        mic.stop();
    }
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(f);
    std::ifstream in(log);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, "");
}

// Blocks, in arrival order, with the time each reached the callbacks.
struct Arrivals {
    MicCapture::PcmCallback pcm() {
        return [this](AudioChunk chunk) {
            std::lock_guard lock(m);
            at.push_back(std::chrono::steady_clock::now());
            sizes.push_back(chunk.size());
            cv.notify_all();
        };
    }
    MicCapture::LevelCallback level() {
        return [this](double) {
            std::lock_guard lock(m);
            ++levels;
        };
    }
    bool wait(std::size_t wanted) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return at.size() >= wanted; });
    }
    // Of the pairs of blocks after `skip`, the share that arrived together.
    double share_together(std::size_t skip) {
        std::lock_guard lock(m);
        int together = 0;
        int pairs = 0;
        for (std::size_t i = skip + 1; i < at.size(); ++i, ++pairs)
            together += at[i] - at[i - 1] < std::chrono::milliseconds(10);
        return pairs ? double(together) / pairs : 0.0;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<std::size_t> sizes;
    std::size_t levels = 0;
};

// The session's real-time microphone (a PulseAudio monitor behind ALSA) runs at
// the pace of audio. A relaxed stream hands its blocks over two at a time, so
// the audio stack wakes half as often; the blocks stay 640 frames, each with
// its level. A low-latency stream hands them over one by one.
TEST(RealtimeMic, RelaxedLatencyHandsBlocksOverInPairs) {
    const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    std::optional<int> index;
    for (const auto& d : list_input_devices())
        if (name && d.name == name) index = d.index;
    if (!index) GTEST_SKIP() << "no real-time microphone; run inside scripts/test-session.sh";

    constexpr std::size_t SETTLE = 15;  // the first blocks arrive in one rush
    constexpr std::size_t WANTED = SETTLE + 30;
    auto record = [&](Arrivals& into, CaptureLatency latency) {
        MicCapture mic(*index, into.pcm(), into.level(), latency);
        mic.start();
        ASSERT_TRUE(into.wait(WANTED));
        mic.stop();
        for (const auto size : into.sizes) ASSERT_EQ(size, BLOCK_BYTES);
        EXPECT_EQ(into.levels, into.sizes.size());
    };
    Arrivals relaxed;
    record(relaxed, CaptureLatency::relaxed);
    // Half the pairs ideally; a loaded machine only joins more of them.
    EXPECT_GE(relaxed.share_together(SETTLE), 0.4);
    Arrivals low;
    record(low, CaptureLatency::low);
    std::printf("blocks arriving together: relaxed %.2f, low %.2f\n",
                relaxed.share_together(SETTLE), low.share_together(SETTLE));
}

}  // namespace
}  // namespace norvale
