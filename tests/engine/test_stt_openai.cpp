// OpenAIRealtimeSTT against the OpenAI Realtime stand-in over real TLS
// WebSocket connections.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/websocket.h"
#include "standin/openai_realtime.h"
#include "tests/engine/stt_fixture.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

using standin::OpenAIRealtimeStandin;
using standin::WsAction;
using standin::WsActions;
using test::ScopedEnv;
namespace oa = standin::openai;

class OpenAIRun : public test::SttRun {
  protected:
    OpenAIRealtimeStandin standin{server};
    ScopedEnv url{"OPENAI_REALTIME_URL", standin.url().c_str()};
    OpenAIRealtimeSTT stt{"oa-test-key", "ja", "gpt-4o-transcribe"};

    bool connection_ended() const {
        return standin.wait_for([](const auto& c) { return !c.empty() && c.back().ended; });
    }
};

TEST_F(OpenAIRun, GlossaryTermsBecomeTheTranscriptionPrompt) {
    stt.terms = {"Norvale", "노르베일 교회", "Q&A = \"fun\""};
    run(stt, 1);
    ASSERT_TRUE(connection_ended());
    const auto conns = standin.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_FALSE(conns[0].frames.empty());
    const auto update = nlohmann::json::parse(conns[0].frames[0].data);
    const auto& transcription = update["session"]["audio"]["input"]["transcription"];
    EXPECT_EQ(transcription["prompt"], "Norvale, 노르베일 교회, Q&A = \"fun\"");
    EXPECT_EQ(transcription["model"], "gpt-4o-transcribe");
}

TEST_F(OpenAIRun, OpensAGaTranscriptionSessionAndAppends24kHzAudio) {
    run(stt, 3);
    ASSERT_TRUE(connection_ended());
    auto conns = standin.connections();
    ASSERT_EQ(conns.size(), 1u);
    const auto& c = conns[0];
    EXPECT_EQ(c.handshake.target, "/v1/realtime?intent=transcription");
    EXPECT_EQ(c.handshake.header("Authorization"), "Bearer oa-test-key");
    EXPECT_EQ(c.handshake.header("OpenAI-Beta"), std::nullopt);
    ASSERT_FALSE(c.frames.empty());
    EXPECT_EQ(c.frames[0].data,
              R"({"type":"session.update","session":{"type":"transcription","audio":{"input":)"
              R"({"format":{"type":"audio/pcm","rate":24000},)"
              R"("transcription":{"model":"gpt-4o-transcribe","language":"ja"},)"
              R"("turn_detection":{"type":"server_vad","threshold":0.5,"prefix_padding_ms":300,)"
              R"("silence_duration_ms":500},"noise_reduction":{"type":"near_field"}}}}})");
    // Three appends and nothing after the end of audio.
    ASSERT_EQ(c.frames.size(), 4u);
    EXPECT_EQ(c.appends, 3u);
    for (std::size_t i = 1; i < c.frames.size(); ++i) {
        auto msg = nlohmann::json::parse(c.frames[i].data);
        EXPECT_EQ(msg["type"], "input_audio_buffer.append");
    }
    EXPECT_EQ(c.audio.size(), 3u * 1280u * 3u / 2u);  // 1.5 times the samples
    // The stand-in accepted the session (an error would be a status line).
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{t("st.connecting"), t("st.connected")}));
}

TEST_F(OpenAIRun, DeltasBuildThePartialTextAndCompletionsFinishIt) {
    const std::string err = oa::error("rate_limit_exceeded", "Slow down.");
    struct Case {
        const char* name;
        std::vector<std::string> say;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"deltas, then a completed transcription trimmed",
         {oa::delta("i1", "Hel"), oa::delta("i1", "lo"), oa::completed("i1", "  Hello there.  "),
          oa::delta("i2", "Next")},
         {"partial:Hel", "partial:Hello", "segment:Hello there.@-", "final:Hello there.",
          "partial:Next"}},
        {"a second utterance's deltas join the same partial text",
         {oa::delta("i1", "one"), oa::delta("i2", " two"), oa::completed("i1", "one")},
         {"partial:one", "partial:one two", "segment:one@-", "final:one"}},
        {"a null or empty transcript emits nothing and empties the partial text",
         {oa::delta("i1", "um"), oa::completed("i1", std::nullopt), oa::delta("i2", "uh"),
          oa::completed("i2", "  "), oa::delta("i3", "next")},
         {"partial:um", "partial:uh", "partial:next"}},
        {"error is a status line and streaming goes on; other events are ignored",
         {err, oa::speech_started("i1", 100), oa::committed("i1"), oa::delta("i1", "x")},
         {"status:" + t("st.sttmsg", {{"m", nlohmann::ordered_json::parse(err)["error"].dump()}}),
          "partial:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin.script().clear();
        WsActions actions;
        for (const auto& m : c.say) actions.push_back(WsAction::text(m));
        actions.push_back(WsAction::close(1000));  // the service ends this run
        standin.script().after_audio(1, actions);
        run(stt, 1, /*end=*/false);
        EXPECT_EQ(events.text(), c.want);
    }
}

// Only a close with 1000 is the service's clean end; every other end of the
// connection fails the run, with the utterances completed so far delivered.
TEST_F(OpenAIRun, HowTheServiceEndsTheConnectionDecidesBetweenEndAndFailure) {
    const std::vector<std::string> said = {"segment:Done.@-", "final:Done."};
    struct Case {
        const char* name;
        WsAction end;
        std::string failure;  // empty: the run returns
    };
    const Case cases[] = {
        {"1000 while streaming", WsAction::close(1000), ""},
        {"1011 server_error", WsAction::close(1011, "server_error"),
         "OpenAI closed the connection: 1011 server_error (internal server error)"},
        {"1008 for a revoked key", WsAction::close(1008, "invalid_api_key"),
         "OpenAI closed the connection: 1008 invalid_api_key (policy violation)"},
        {"a TCP drop without a close frame", WsAction::drop(),
         "OpenAI closed the connection: 1006 (dropped without a close frame)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin.script().clear();
        standin.script().after_audio(1, {WsAction::text(oa::completed("i1", "Done.")), c.end});
        std::string failure;
        try {
            run(stt, 2, /*end=*/false);
        } catch (const SttError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(events.text(), said);
    }
}

TEST_F(OpenAIRun, FailuresFailTheRunAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool rejected;
    };
    const Case cases[] = {
        {"a frame that is not JSON",
         [&] { standin.script().after_audio(1, {WsAction::text("not json")}); }, false},
        {"a refused key", [&] { standin.require_key("another-key"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            run(stt, 1, /*end=*/false);
            FAIL() << "no failure";
        } catch (const net::HandshakeRejected& e) {
            EXPECT_TRUE(c.rejected);
            EXPECT_EQ(e.status, 401);
            EXPECT_EQ(events.statuses(), std::vector<std::string>{t("st.connecting")});
        } catch (const SttError&) {
            EXPECT_FALSE(c.rejected);
        }
    }
}

}  // namespace
}  // namespace norvale
