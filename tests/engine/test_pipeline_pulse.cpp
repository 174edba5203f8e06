// Whole runs that capture through a PulseAudio daemon of the test's own: what
// an output plays is captioned, a chosen microphone unplugged ends the run as
// a capture failure, a missing saved source falls back with a status line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/engine/pipeline_fixture.h"
#include "tests/support/pulse_server.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;

class SoundServerRun : public test::PipelineTest {
  protected:
    void SetUp() override {
        test::PipelineTest::SetUp();
        if (IsSkipped()) return;
        speech = std::getenv("NORVALE_TEST_MIC_RAW") ? std::getenv("NORVALE_TEST_MIC_RAW") : "";
        ASSERT_EQ(pulse.pactl({"info"}).first, 0) << "the private PulseAudio did not start";
        ASSERT_GE(pulse.add_sink("speakers", "Speakers"), 0);
        ASSERT_GE(pulse.add_sink("mic_feed", "Microphone feed"), 0);
        mic_module = pulse.add_source("usb_mic", "USB Microphone", "mic_feed");
        ASSERT_GE(mic_module, 0);
        pulse.pactl({"set-default-source", "usb_mic"});
        settings.input_device = std::nullopt;
    }

    test::PulseServer pulse;
    test::ScopedEnv pulse_env{"PULSE_SERVER", pulse.address().c_str()};
    std::string speech;
    int mic_module = -1;
};

TEST_F(SoundServerRun, WhatAnOutputPlaysIsCaptioned) {
    settings.input_source = "speakers.monitor";
    deepgram.hear({"안녕하세요 오늘 회의를 시작하겠습니다"});
    start();
    ASSERT_TRUE(
        deepgram.wait_for([](const auto& c) { return !c.empty() && c[0].audio_bytes > 0; }, 30s));
    test::Child player = pulse.play("speakers", speech);
    ASSERT_TRUE(until([&] { return log.count("final:") >= 1; }, 30s))
        << "the recognizer heard no speech from the output";
    stop_and_finish();
    EXPECT_GT(log.loud_levels, 0);
    EXPECT_FALSE(log.count("failed:"));
}

TEST_F(SoundServerRun, AChosenMicrophoneUnpluggedMidRunEndsTheRunAsACaptureFailure) {
    settings.input_source = "usb_mic";
    deepgram.narrate({"첫 번째 문장입니다."});
    test::Child player = pulse.play("mic_feed", speech);
    start();
    ASSERT_TRUE(until([&] { return log.loud_levels > 0; }, 30s));
    ASSERT_TRUE(pulse.unload(mic_module));
    ASSERT_TRUE(until_event("finished", 20s)) << "the run went on without its microphone";
    EXPECT_EQ(log.failures, std::vector<RunFailureKind>{RunFailureKind::microphone});
    const auto statuses = log.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), t("st.stopped"));
    // The shutdown first, then the failure, then finished.
    EXPECT_LT(log.index("status:" + t("st.stopped")), log.index("finished"));
    EXPECT_EQ(log.all.back(), "finished");
    ASSERT_TRUE(pipeline->wait(2000));
}

TEST_F(SoundServerRun, AMissingSavedSourceFallsBackToTheDefaultInputWithAStatusLine) {
    settings.input_source = "alsa_input.usb-Gone-00.mono-fallback";
    deepgram.narrate({"첫 번째 문장입니다."});
    test::Child player = pulse.play("mic_feed", speech);
    start();
    ASSERT_TRUE(until([&] { return log.loud_levels > 0; }, 30s))
        << "the default input was not heard";
    stop_and_finish();
    const auto statuses = log.statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        t("st.micfallback", {{"name", "alsa_input.usb-Gone-00.mono-fallback"}})),
              statuses.end());
    EXPECT_FALSE(log.count("failed:"));
}

}  // namespace
}  // namespace norvale
