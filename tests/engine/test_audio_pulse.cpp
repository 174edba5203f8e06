// Capture through a real PulseAudio daemon of the test's own: outputs and a
// microphone made of null sinks, tones played into them at real time with
// pacat, and the capture told apart by the tones it hears.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/audio_pulse.h"
#include "tests/support/pulse_server.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using test::PulseServer;

// Each tone marks one sink, so the tones in a capture tell which source it came from. The
// frequencies are picked apart cleanly by the recorder's ten-block window: 400 ms holds 100, 176
// and 400 whole cycles, so a steady tone adds next to nothing at the other two.
constexpr double MIC_HZ = 250, SPEAKERS_HZ = 440, HEADPHONES_HZ = 1000;

// Share of a signal's power at `hz` (Goertzel), 0 to about 1.
double tone_share(const std::vector<std::int16_t>& s, double hz) {
    // An empty window counts as silence; the division at the end needs a non-zero size.
    if (s.empty()) return 0.0;
    const double w = 2 * M_PI * hz / SAMPLE_RATE, c = 2 * std::cos(w);
    double a = 0, b = 0, energy = 0;
    for (const std::int16_t v : s) {
        const double x = v;
        // The filter's recurrence: a and b hold its last two outputs, so b must take the old a
        // before a is overwritten.
        const double next = x + c * a - b;
        b = a;
        a = next;
        energy += x * x;
    }
    // For a pure tone of amplitude A over N samples, power is (A*N/2)^2 and energy N*A^2/2, so the
    // result is 1 at any loudness. Two equally loud tones get about 0.5 each. All-zero input has
    // no energy and gives 0 instead of dividing by zero.
    const double power = a * a + b * b - c * a * b;
    return energy > 0 ? 2 * power / (static_cast<double>(s.size()) * energy) : 0.0;
}

// Every block and event of a capture; the latest second for the tone checks.
class Recorder {
  public:
    // The returned lambda keeps a pointer to this Recorder, which must therefore outlive the
    // capture that calls it.
    MicCapture::PcmCallback pcm() {
        return [this](AudioChunk chunk) {
            std::lock_guard lock(m_);
            ++blocks_;
            // Sizes are in bytes, two per sample. A wrong size is counted here and left for the
            // test body to check.
            if (chunk.size() != BLOCK_FRAMES * 2) ++odd_blocks_;
            const auto* p = reinterpret_cast<const std::int16_t*>(chunk.data());
            recent_.insert(recent_.end(), p, p + chunk.size() / 2);
            while (recent_.size() > 10 * BLOCK_FRAMES) recent_.pop_front();
        };
    }
    MicCapture::LevelCallback level() {
        return [this](double v) {
            std::lock_guard lock(m_);
            last_level_ = v;
        };
    }
    MicCapture::EventCallback events() {
        return [this](const CaptureEvent& e) {
            std::lock_guard lock(m_);
            events_.push_back(e);
        };
    }

    // Lets one Recorder serve several captures in turn: an event left from the previous one would
    // otherwise be found by event(). The last level is kept.
    void clear() {
        std::lock_guard lock(m_);
        blocks_ = odd_blocks_ = 0;
        recent_.clear();
        events_.clear();
    }

    // The tones the last 400 ms hold.
    bool hears(double hz) const {
        std::lock_guard lock(m_);
        // The threshold leaves room for mixtures: two equally loud tones score about 0.5 each and
        // three about 0.33, while an absent tone stays near 0.
        return tone_share({recent_.begin(), recent_.end()}, hz) > 0.2;
    }
    // Text for failure messages. It works out the shares itself because hears() takes the same
    // non-recursive mutex and would deadlock here.
    std::string shares() const {
        std::lock_guard lock(m_);
        std::string out;
        for (double hz : {250.0, 440.0, 1000.0})
            out += std::to_string(hz) + ":" +
                   std::to_string(tone_share({recent_.begin(), recent_.end()}, hz)) + " ";
        return out;
    }
    int blocks() const {
        std::lock_guard lock(m_);
        return blocks_;
    }
    int odd_blocks() const {
        std::lock_guard lock(m_);
        return odd_blocks_;
    }
    double last_level() const {
        std::lock_guard lock(m_);
        return last_level_;
    }
    // Gives a copy of the first event of this kind, so the caller holds nothing that a later
    // callback could move.
    std::optional<CaptureEvent> event(CaptureEventKind kind) const {
        std::lock_guard lock(m_);
        for (const auto& e : events_)
            if (e.kind == kind) return e;
        return std::nullopt;
    }

  private:
    // Callbacks write while the test thread reads; mutable lets the const readers lock it too.
    mutable std::mutex m_;
    int blocks_ = 0, odd_blocks_ = 0;
    double last_level_ = 0;
    std::deque<std::int16_t> recent_;
    std::vector<CaptureEvent> events_;
};

// Polls every 20 ms. The condition is tested before the deadline, so one that already holds
// returns true without sleeping, and the bound can be overrun by one check and one sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Two outputs, a microphone fed through a third sink, a tone on each.
class SoundServerCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test::run_program({"pulseaudio", "--version"}).first != 0)
            GTEST_SKIP() << "no pulseaudio";
        ASSERT_EQ(server_.pactl({"info"}).first, 0) << "the private PulseAudio did not start";
        // The sinks must exist before play() names them.
        devices();
        for (auto [name, hz] : {std::pair{"mic.raw", MIC_HZ},
                                {"speakers.raw", SPEAKERS_HZ},
                                {"headphones.raw", HEADPHONES_HZ}})
            test::write_tone(tones_.path() / name, hz, 120);
        play();
    }

    // Also called after a server restart, since a new daemon has none of these devices. The
    // microphone's feed sink comes before the source that reads it, and the source's module number
    // is kept so that a test can unload it.
    void devices() {
        ASSERT_GE(server_.add_sink("speakers", "Speakers"), 0);
        ASSERT_GE(server_.add_sink("headphones", "Headphones"), 0);
        ASSERT_GE(server_.add_sink("mic_feed", "Microphone feed"), 0);
        mic_module_ = server_.add_source("usb_mic", "USB Microphone", "mic_feed");
        ASSERT_GE(mic_module_, 0);
        // Tests that follow the defaults start from these two.
        server_.pactl({"set-default-sink", "speakers"});
        server_.pactl({"set-default-source", "usb_mic"});
    }

    void play() {
        players_.clear();
        players_.push_back(server_.play("mic_feed", tones_.path() / "mic.raw"));
        players_.push_back(server_.play("speakers", tones_.path() / "speakers.raw"));
        players_.push_back(server_.play("headphones", tones_.path() / "headphones.raw"));
    }

    std::unique_ptr<MicCapture> capture(const std::string& source) {
        auto mic = std::make_unique<MicCapture>(InputChoice::of(std::nullopt, source), rec.pcm(),
                                                rec.level());
        // Set before start(), because start() itself can raise an event: the fallback test looks
        // for one as soon as this returns.
        mic->set_event_callback(rec.events());
        mic->start();
        return mic;
    }

    // Only `hz` of the three tones.
    bool hears_only(double hz) const {
        // The exact comparison of doubles works because callers pass the same constants. Each
        // hears() locks by itself, so a block may arrive between two of them; callers poll, which
        // evens that out.
        for (double t : {MIC_HZ, SPEAKERS_HZ, HEADPHONES_HZ})
            if (rec.hears(t) != (t == hz)) return false;
        return true;
    }

    // Declaration order matters: the server's address initialises the environment variable that
    // points this process's PulseAudio clients at it. Destruction runs in reverse, so the players
    // go before the tone files and the server.
    PulseServer server_;
    test::ScopedEnv pulse_env_{"PULSE_SERVER", server_.address().c_str()};
    test::TempDir tones_;
    std::vector<test::Child> players_;
    int mic_module_ = -1;
    Recorder rec;
};

TEST_F(SoundServerCapture, ListsInputsByDescriptionAndEachOutputsSoundByTheOutputsName) {
    const auto sources = list_sound_sources();
    ASSERT_TRUE(sources);
    // The pointer refers into the list in sources, which stays unchanged for the whole test.
    auto find = [&](const std::string& name) -> const SoundSource* {
        for (const auto& s : *sources)
            if (s.name == name) return &s;
        return nullptr;
    };
    struct Case {
        const char* name;
        const char* description;
        bool monitor, is_default;
    };
    // Two entries are default at once: the default input, and the monitor of the default output.
    for (const Case c : {Case{"usb_mic", "USB Microphone", false, true},
                         Case{"speakers.monitor", "Speakers", true, true},
                         Case{"headphones.monitor", "Headphones", true, false},
                         Case{"mic_feed.monitor", "Microphone feed", true, false}}) {
        SCOPED_TRACE(c.name);
        const SoundSource* s = find(c.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->description, c.description);
        EXPECT_EQ(s->monitor, c.monitor);
        EXPECT_EQ(s->is_default, c.is_default);
    }
    // The inputs come first, then what the outputs play.
    bool monitors = false;
    // Once a monitor has been seen, any later input fails: input, monitor, input would fail on the
    // third.
    for (const auto& s : *sources) {
        EXPECT_FALSE(monitors && !s.monitor) << s.name;
        monitors = monitors || s.monitor;
    }
    EXPECT_TRUE(list_inputs().sound_server);
}

TEST_F(SoundServerCapture, AnOutputsSoundComesInWholeBlocksWithItsLevel) {
    // More than 25 blocks have passed before the checks, so the ten-block window has been refilled
    // at least once.
    auto mic = capture("speakers.monitor");
    ASSERT_TRUE(eventually([&] { return rec.blocks() > 25 && hears_only(SPEAKERS_HZ); }))
        << "blocks: " << rec.blocks();
    EXPECT_EQ(rec.odd_blocks(), 0);
    // A sine of amplitude 8000: RMS 8000 / sqrt(2) / 32768.
    EXPECT_NEAR(rec.last_level(), 8000 / std::sqrt(2.0) / 32768, 0.01);
    mic->stop();
    // Counted after stop() returns, since stop() may still deliver what is left. The 200 ms that
    // follow would fit five more blocks.
    const int after = rec.blocks();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.blocks(), after) << "no block after stop()";
}

TEST_F(SoundServerCapture, TheDefaultOutputsSoundFollowsTheDefaultOutputMidRun) {
    auto mic = capture(DEFAULT_OUTPUT_SOUND);
    ASSERT_TRUE(eventually([&] { return hears_only(SPEAKERS_HZ); }));
    // The server moves the players that were on the old output along (as a
    // desktop does when earphones are plugged in), so the speakers' monitor
    // falls silent and only a capture that followed hears the headphones' tone.
    ASSERT_EQ(server_.pactl({"set-default-sink", "headphones"}).first, 0);
    // The speakers' tone is not ruled out, as its player may have moved to the headphones as well.
    EXPECT_TRUE(eventually([&] { return rec.hears(HEADPHONES_HZ) && !rec.hears(MIC_HZ); }))
        << "the capture stayed on the old output " << rec.shares();
    EXPECT_FALSE(rec.event(CaptureEventKind::lost));
}

TEST_F(SoundServerCapture, TheMixedEntryHearsTheMicrophoneAndTheComputerTogether) {
    auto mic = capture(MIXED_SOURCES);
    EXPECT_TRUE(eventually(
        [&] { return rec.hears(MIC_HZ) && rec.hears(SPEAKERS_HZ) && !rec.hears(HEADPHONES_HZ); }));
    // The computer's sound follows the default output here too.
    ASSERT_EQ(server_.pactl({"set-default-sink", "headphones"}).first, 0);
    // With the speakers' player moved along, three tones may share the mix; equally loud, each
    // still scores about 0.33, above the threshold.
    EXPECT_TRUE(eventually([&] { return rec.hears(MIC_HZ) && rec.hears(HEADPHONES_HZ); }))
        << rec.shares();
}

// A chosen microphone unplugged ends the capture; the default input moves on.
TEST_F(SoundServerCapture, ASourceRemovedMidRunEndsAChosenOneAndMovesTheDefaultOn) {
    struct Case {
        const char* choice;
        bool ends;
    };
    for (const Case c : {Case{"usb_mic", true}, Case{DEFAULT_INPUT_SOURCE, false}}) {
        SCOPED_TRACE(c.choice);
        // Without this, the lost event of the first case would fail the second.
        rec.clear();
        // The first case left the microphone unloaded. Its feed sink and player were not touched,
        // so adding the source back is enough to hear the tone again.
        if (mic_module_ < 0) {
            mic_module_ = server_.add_source("usb_mic", "USB Microphone", "mic_feed");
            server_.pactl({"set-default-source", "usb_mic"});
        }
        auto mic = capture(c.choice);
        ASSERT_TRUE(eventually([&] { return hears_only(MIC_HZ); }));
        ASSERT_TRUE(server_.unload(mic_module_));
        mic_module_ = -1;
        if (c.ends) {
            ASSERT_TRUE(eventually([&] { return rec.event(CaptureEventKind::lost).has_value(); }));
            EXPECT_FALSE(rec.event(CaptureEventKind::lost)->detail.empty());
            const int after = rec.blocks();
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(rec.blocks(), after);
        } else {
            // Only the flow of blocks is checked, not a tone, because the server picks which
            // source becomes the default next.
            const int before = rec.blocks();
            EXPECT_TRUE(eventually([&] { return rec.blocks() > before + 25; }))
                << "the default input stopped with the removed one";
            EXPECT_FALSE(rec.event(CaptureEventKind::lost));
        }
        mic->stop();
    }
}

TEST_F(SoundServerCapture, AServerThatRestartsMidRunIsReconnected) {
    auto mic = capture(DEFAULT_OUTPUT_SOUND);
    ASSERT_TRUE(eventually([&] { return hears_only(SPEAKERS_HZ); }));
    server_.kill();
    // The old players belonged to the killed server. New ones can start only once the server is up
    // and its sinks are back.
    players_.clear();
    ASSERT_TRUE(server_.start());
    devices();
    play();
    EXPECT_TRUE(eventually([&] { return rec.event(CaptureEventKind::reconnected).has_value(); }));
    // Ten further blocks fill the whole window, so the tone check below hears only sound delivered
    // after the reconnection.
    const int before = rec.blocks();
    EXPECT_TRUE(eventually([&] { return rec.blocks() > before + 10 && hears_only(SPEAKERS_HZ); }));
    EXPECT_FALSE(rec.event(CaptureEventKind::lost));
}

TEST_F(SoundServerCapture, AMissingSavedSourceFallsBackToTheDefaultInput) {
    auto mic = capture("alsa_input.usb-Unplugged_Mic-00.mono-fallback");
    // No polling: the fallback is reported before start() returns, with the missing source's name
    // as its detail.
    ASSERT_TRUE(rec.event(CaptureEventKind::fell_back));
    EXPECT_EQ(rec.event(CaptureEventKind::fell_back)->detail,
              "alsa_input.usb-Unplugged_Mic-00.mono-fallback");
    EXPECT_TRUE(eventually([&] { return hears_only(MIC_HZ); }));
}

// Without a server, PortAudio: the session's ALSA virtual microphone.
TEST(NoSoundServer, ListingAndCaptureGoThroughPortAudio) {
    if (!std::getenv("NORVALE_TEST_MIC_RAW")) GTEST_SKIP() << "needs the test session";
    test::TempDir dir;
    // A socket path inside a fresh temporary directory, where no server listens, so connecting
    // fails.
    const std::string nowhere = "unix:" + (dir.path() / "no-server").string();
    test::ScopedEnv env("PULSE_SERVER", nowhere.c_str());
    EXPECT_FALSE(list_sound_sources());
    const InputListing l = list_inputs();
    EXPECT_FALSE(l.sound_server);
    EXPECT_FALSE(l.devices.empty());
    // A saved source with no server to ask: PortAudio's default input, said so.
    Recorder rec;
    MicCapture mic(InputChoice::of(std::nullopt, "usb_mic"), rec.pcm(), rec.level());
    mic.set_event_callback(rec.events());
    mic.start();
    EXPECT_TRUE(rec.event(CaptureEventKind::fell_back));
    // Blocks are enough here: this microphone plays speech, not one of the tones.
    EXPECT_TRUE(eventually([&] { return rec.blocks() > 10; }));
    mic.stop();
}

}  // namespace
}  // namespace norvale
