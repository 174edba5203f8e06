// DeepgramSTT against the Deepgram stand-in over real TLS WebSocket connections.

#include <gtest/gtest.h>

#include "engine/stt_terms.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "standin/deepgram.h"
#include "tests/engine/stt_fixture.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

using standin::DeepgramStandin;
using standin::WsAction;
using standin::WsActions;
using test::ScopedEnv;
namespace dg = standin::deepgram;

constexpr bool F = true;   // is_final
constexpr bool I = false;  // interim

class DeepgramRun : public test::SttRun {
  protected:
    DeepgramStandin standin{server};
    ScopedEnv url{"DEEPGRAM_URL", standin.url().c_str()};
    DeepgramSTT stt{"dg-test-key", "ko"};

    // Every message of `say` is sent once the first chunk arrived; then the end of audio.
    std::vector<std::string> transcribe(const std::vector<std::string>& say) {
        standin.script().clear();
        WsActions actions;
        for (const auto& m : say) actions.push_back(WsAction::text(m));
        standin.script().after_audio(1280, actions);
        run(stt, 1);
        return events.text();
    }
};

TEST_F(DeepgramRun, HandshakeAndFramesAreExactlyTheWireFormat) {
    run(stt, 3);
    auto conns = standin.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake.target,
              "/v1/listen?model=nova-3&language=ko&encoding=linear16&sample_rate=16000&channels=1"
              "&interim_results=true&punctuate=true&smart_format=true&endpointing=400"
              "&utterance_end_ms=1200&vad_events=true");
    EXPECT_EQ(conns[0].handshake.header("Authorization"), "Token dg-test-key");
    ASSERT_EQ(conns[0].frames.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(conns[0].frames[i].binary);
        const auto want = test::test_chunk(i);
        EXPECT_EQ(conns[0].frames[i].data, std::string(want.begin(), want.end()));
    }
    EXPECT_FALSE(conns[0].frames[3].binary);
    EXPECT_EQ(conns[0].frames[3].data, R"({"type":"CloseStream"})");
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{t("st.connecting"), t("st.connected")}));
}

// The query the service received, decoded: (name, value) of every parameter named `name`.
std::vector<std::string> query_values(const standin::Request& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.query)
        if (n == name) out.push_back(v);
    return out;
}

TEST_F(DeepgramRun, GlossaryTermsGoAsKeytermsForNova3AndKeywordsForNova2) {
    stt.terms = {"Norvale", "노르베일 교회", "Q&A = fun"};
    standin.reject_model("nova-3");  // the second attempt falls back to nova-2
    run(stt, 1);
    ASSERT_EQ(standin.rejected().size(), 1u);
    const auto first = standin.rejected()[0];
    // Repeated per term, percent-encoded: blanks as %20, & and = escaped, Korean as UTF-8.
    EXPECT_TRUE(
        first.target.ends_with("&vad_events=true&keyterm=Norvale"
                               "&keyterm=%EB%85%B8%EB%A5%B4%EB%B2%A0%EC%9D%BC%20%EA%B5%90%ED%9A%8C"
                               "&keyterm=Q%26A%20%3D%20fun"))
        << first.target;
    EXPECT_EQ(query_values(first, "keyterm"), stt.terms);
    EXPECT_TRUE(query_values(first, "keywords").empty());

    const auto conns = standin.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake.query_value("model"), "nova-2");
    // Keywords are single words.
    EXPECT_EQ(query_values(conns[0].handshake, "keywords"),
              (std::vector<std::string>{"Norvale", "노르베일", "교회", "Q&A", "=", "fun"}));
    EXPECT_TRUE(query_values(conns[0].handshake, "keyterm").empty());
}

TEST(DeepgramTerms, ListsAreCountedAndCutAtTheModelsLimit) {
    std::vector<std::string> many;
    for (int i = 0; i < 120; ++i) many.push_back("Term" + std::to_string(i));
    const auto count = count_terms(many, "deepgram", "nova-3");
    EXPECT_EQ(count.terms, 120u);
    EXPECT_TRUE(count.over());
    EXPECT_FALSE(count_terms({many.begin(), many.begin() + 100}, "deepgram", "nova-3").over());
    // Whatever the panel let through, the query keeps within the limit.
    const auto query = deepgram_terms_query(many, "nova-3");
    std::size_t sent = 0;
    for (std::size_t at = 0; (at = query.find("&keyterm=", at)) != std::string::npos; ++at) ++sent;
    EXPECT_EQ(sent, 100u);

    // 500 tokens: 60 terms of 36 letters (9 tokens each) pass it.
    const std::vector<std::string> wide(60, std::string(36, 'x'));
    EXPECT_EQ(count_terms(wide, "deepgram", "nova-3").tokens, 540u);
    EXPECT_TRUE(count_terms(wide, "deepgram", "nova-3").over());
    EXPECT_FALSE(count_terms(wide, "deepgram", "nova-2").over());  // no token limit for keywords
    EXPECT_EQ(terms_limit("deepgram", "flux-general-en").param, TermsParam::keyterm);
    EXPECT_EQ(terms_limit("openai", "gpt-4o-transcribe").param, TermsParam::prompt);
    EXPECT_EQ(estimate_tokens("노르베일 교회"), 6u);
    EXPECT_EQ(estimate_tokens("Q&A = fun"), 5u);  // Q, &, A, =, fun
}

TEST_F(DeepgramRun, CutsSentencesAsTheServiceSpeaks) {
    std::string hangul40, hangul19;
    for (int i = 0; i < 40; ++i) hangul40 += "가";
    for (int i = 0; i < 19; ++i) hangul19 += "나";
    const std::string err = dg::error("model overloaded");
    struct Case {
        const char* name;
        std::vector<std::string> say;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a full stop ends the sentence at once",
         {dg::results("Hello world.", F, false)},
         {"segment:Hello world.@0.0-1.0", "final:Hello world."}},
        {"interim text is shown after the pending pieces",
         {dg::results("how are", F, false), dg::results("you", I, false),
          dg::results("you doing?", F, false)},
         {"partial:how are", "partial:how are you", "segment:how are you doing?@0.0-1.0",
          "final:how are you doing?"}},
        {"60 code points end a sentence without punctuation (not 60 bytes)",
         {dg::results(hangul40, F, false), dg::results(hangul19, F, false)},
         {"partial:" + hangul40, "segment:" + hangul40 + " " + hangul19 + "@0.0-1.0",
          "final:" + hangul40 + " " + hangul19}},
        {"speech_final ends the sentence whatever the text",
         {dg::results("no end mark", F, true)},
         {"segment:no end mark@0.0-1.0", "final:no end mark"}},
        {"UtteranceEnd flushes, and with nothing pending emits nothing",
         {dg::utterance_end(0.5), dg::results("waiting", F, false), dg::utterance_end(1.2)},
         {"partial:waiting", "segment:waiting@0.0-1.0", "final:waiting"}},
        {"an empty interim result shows nothing",
         {dg::results("", I, false), dg::results("ok.", F, false)},
         {"segment:ok.@0.0-1.0", "final:ok."}},
        {"an empty final result repeats the pending pieces",
         {dg::results("pending", F, false), dg::results("", F, false), dg::utterance_end(2)},
         {"partial:pending", "partial:pending", "segment:pending@0.0-1.0", "final:pending"}},
        {"relative times span the pieces",
         {dg::results("one", F, false, 1.0, 1.5), dg::results("two.", F, false, 2.5, 0.8)},
         {"partial:one", "segment:one two.@1.0-3.3", "final:one two."}},
        {"pieces without start give no times",
         {dg::results("untimed.", F, false, std::nullopt)},
         {"segment:untimed.@-", "final:untimed."}},
        {"word times win over the window, which holds the silence around the words",
         {dg::results("so the", F, false, 0.0, 2.0, {{1.1, 1.3}, {1.4, 1.6}}),
          dg::results("cue.", F, false, 2.0, 1.5, {{2.1, 2.6}})},
         {"partial:so the", "segment:so the cue.@1.1-2.6", "final:so the cue."}},
        {"a piece without word times keeps its window's time",
         {dg::results("alpha", F, false, 0.0, 2.0, {}),
          dg::results("beta.", F, false, 2.0, 1.0, {{2.2, 2.5}})},
         {"partial:alpha", "segment:alpha beta.@0.0-2.5", "final:alpha beta."}},
        {"a word without its end leaves the whole piece to the window",
         {R"({"type":"Results","start":0.5,"duration":2.0,"is_final":true,"channel":)"
          R"({"alternatives":[{"transcript":"raw.","words":[{"word":"raw","start":1.0}]}]}})"},
         {"segment:raw.@0.5-2.5", "final:raw."}},
        {"every sentence end character counts, trailing space too",
         {dg::results("끝났어요。", F, false), dg::results("정말？", F, false),
          dg::results("대박！", F, false), dg::results("Wow! ", F, false),
          dg::results("Why? ", F, false)},
         {"segment:끝났어요。@0.0-1.0", "final:끝났어요。", "segment:정말？@0.0-1.0",
          "final:정말？", "segment:대박！@0.0-1.0", "final:대박！", "segment:Wow!@0.0-1.0",
          "final:Wow!", "segment:Why?@0.0-1.0", "final:Why?"}},
        {"Error is a status line and streaming goes on; other types are ignored",
         {err, dg::speech_started(0.1), dg::metadata(1.0), dg::results("after.", F, false)},
         {"status:" + t("st.sttmsg", {{"m", err}}), "segment:after.@0.0-1.0", "final:after."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcribe(c.say), c.want);
    }
}

TEST_F(DeepgramRun, ASentenceOlderThanTheTimeLimitEndsAtTheNextFinalPiece) {
    auto now = std::chrono::steady_clock::now();
    stt.clock = [&now] { return now; };
    for (auto [elapsed, flushed] : {std::pair{4000, true}, std::pair{3990, false}}) {
        SCOPED_TRACE(elapsed);
        standin.script().clear();
        standin.script().after_audio(1280, {WsAction::text(dg::results("first part", F, false)),
                                            WsAction::text(dg::results("second", F, false))});
        queue = std::make_unique<AudioQueue>(loop.executor());
        events = {};
        events.wire(stt);
        int partials = 0;
        auto on_partial = [&, elapsed = elapsed](const std::string& s) {
            events.all.push_back("partial:" + s);
            if (++partials == 1) now += std::chrono::milliseconds(elapsed);
        };
        feed(1);
        test::run_on(loop, stt.run(*queue, on_partial, events.final(), events.status()));
        std::vector<std::string> want{"partial:first part"};
        if (!flushed) want.push_back("partial:first part second");
        // Not flushed in time: the close at the end of audio flushes it.
        want.insert(want.end(), {"segment:first part second@0.0-1.0", "final:first part second"});
        EXPECT_EQ(events.text(), want);
    }
}

TEST_F(DeepgramRun, ResultsSentAfterCloseStreamStillBecomeCaptions) {
    standin.script().after_audio(1280, {WsAction::text(dg::results("the last", F, false))});
    standin.script().on_message("CloseStream",
                                {WsAction::pause(std::chrono::milliseconds(20)),
                                 WsAction::text(dg::results("sentence", F, false, 1.0, 0.5))});
    run(stt, 1);
    EXPECT_EQ(events.text(), (std::vector<std::string>{
                                 "partial:the last", "partial:the last sentence",
                                 "segment:the last sentence@0.0-1.5", "final:the last sentence"}));
    EXPECT_TRUE(standin.connections().at(0).close_stream);
}

TEST_F(DeepgramRun, AServiceThatNeverAnswersCloseStreamIsLeftAfterTheDrainBound) {
    stt.close_drain = std::chrono::milliseconds(100);
    standin.answer_close_stream(false);
    standin.script().after_audio(1280, {WsAction::text(dg::results("hanging on", F, false))});
    run(stt, 1);  // returns (run_on bounds the wait)
    EXPECT_EQ(events.text(),
              (std::vector<std::string>{"partial:hanging on", "segment:hanging on@0.0-1.0",
                                        "final:hanging on"}));
    EXPECT_TRUE(standin.wait_for([](const auto& c) { return c.size() == 1 && c[0].ended; }));
}

// Only a close with 1000 is the service's clean end; every other end of the
// connection fails the run, after the pending sentence has been emitted.
TEST_F(DeepgramRun, HowTheServiceEndsTheConnectionDecidesBetweenEndAndFailure) {
    const std::vector<std::string> pending = {"partial:cut short", "segment:cut short@0.0-1.0",
                                              "final:cut short"};
    struct Case {
        const char* name;
        WsActions answer;     // after the first chunk
        bool end_of_audio;    // the run also sends CloseStream
        std::string failure;  // empty: the run returns
    };
    const auto said = WsAction::text(dg::results("cut short", F, false));
    const Case cases[] = {
        {"1000 after CloseStream", {said}, true, ""},
        {"1000 while streaming", {said, WsAction::close(1000)}, false, ""},
        {"1011 NET-0001 with a piece pending",
         {said, WsAction::close(1011, "NET-0001")},
         false,
         "Deepgram closed the connection: 1011 NET-0001 (internal server error)"},
        {"1002 DATA-0000",
         {said, WsAction::close(1002, "DATA-0000")},
         false,
         "Deepgram closed the connection: 1002 DATA-0000 (protocol error)"},
        {"1008 for a revoked key",
         {said, WsAction::close(1008, "INVALID_AUTH")},
         true,
         "Deepgram closed the connection: 1008 INVALID_AUTH (policy violation)"},
        {"a TCP drop without a close frame",
         {said, WsAction::drop()},
         false,
         "Deepgram closed the connection: 1006 (dropped without a close frame)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin.script().clear();
        standin.script().after_audio(1280, c.answer);
        std::string failure;
        try {
            run(stt, 2, c.end_of_audio);
        } catch (const SttError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(events.text(), pending);  // flushed before the failure reached the caller
    }
}

TEST_F(DeepgramRun, ARejectedModelFallsBackToNova2Once) {
    standin.reject_model("nova-3", 400);
    run(stt, 1);
    auto rejected = standin.rejected();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].query_value("model"), "nova-3");
    auto conns = standin.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].handshake.query_value("model"), "nova-2");
    auto st = events.statuses();
    ASSERT_EQ(st.size(), 4u);
    EXPECT_EQ(st[0], t("st.connecting"));
    EXPECT_NE(st[1].find("nova-3"), std::string::npos) << st[1];
    EXPECT_NE(st[1].find("400"), std::string::npos) << st[1];
    EXPECT_EQ(st[2], t("st.connecting"));
    EXPECT_EQ(st[3], t("st.connected"));
    EXPECT_EQ(stt.model, "nova-3");  // the next run starts from the current model again
}

TEST_F(DeepgramRun, EveryModelRejectedFailsWithTheLastRejection) {
    struct Case {
        std::string model;
        std::vector<std::string> tried;
    };
    standin.reject_model("nova-3", 401, dg::rejection("INVALID_AUTH", "Invalid credentials."));
    standin.reject_model("nova-2", 403, dg::rejection("INSUFFICIENT_PERMISSIONS", "No."));
    for (const Case& c : {Case{"nova-3", {"nova-3", "nova-2"}}, Case{"nova-2", {"nova-2"}}}) {
        SCOPED_TRACE(c.model);
        stt.model = c.model;
        const std::size_t before = standin.rejected().size();
        try {
            run(stt, 1);
            FAIL() << "no failure";
        } catch (const net::HandshakeRejected& e) {
            EXPECT_EQ(e.status, 403);
        }
        std::vector<std::string> want;
        for (const auto& m : c.tried) {
            want.push_back(t("st.connecting"));
            want.push_back(
                t("st.connfail",
                  {{"m", m},
                   {"e", m == "nova-3" ? "HTTP 401 Unauthorized: " +
                                             dg::rejection("INVALID_AUTH", "Invalid credentials.")
                                       : "HTTP 403 Forbidden: " +
                                             dg::rejection("INSUFFICIENT_PERMISSIONS", "No.")}}));
        }
        EXPECT_EQ(events.statuses(), want);
        EXPECT_EQ(standin.rejected().size() - before, c.tried.size());
    }
    EXPECT_TRUE(standin.connections().empty());
}

TEST_F(DeepgramRun, OtherConnectionFailuresFailAtOnceWithoutFallback) {
    std::uint16_t closed_port;
    {
        standin::Server gone;
        closed_port = gone.port();
    }
    standin::Server untrusted(standin::Server::Mode::untrusted_tls);
    DeepgramStandin untrusted_dg(untrusted);
    struct Case {
        const char* name;
        std::string url;
        std::string message_part;
        bool certificate_refused;
    };
    const Case cases[] = {
        {"refused TCP connection", "wss://127.0.0.1:" + std::to_string(closed_port),
         "Cannot connect", false},
        {"untrusted certificate", untrusted_dg.url(), std::string(net::CERT_VERIFY_MARKER), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv here("DEEPGRAM_URL", c.url.c_str());
        try {
            run(stt, 1);
            FAIL() << "no failure";
        } catch (const net::WebSocketError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            EXPECT_EQ(e.certificate_refused, c.certificate_refused);
        }
        EXPECT_EQ(events.statuses(), std::vector<std::string>{t("st.connecting")});
    }
}

TEST_F(DeepgramRun, BrokenStreamsFailTheRunAfterThePendingSentence) {
    struct Case {
        const char* name;
        WsAction answer;
        bool connection_error;  // else an unreadable message
    };
    const Case cases[] = {
        {"a frame that is not JSON", WsAction::text("<html>oops</html>"), false},
        {"Results without channel", WsAction::text(R"({"type":"Results","is_final":true})"), false},
        {"Results without alternatives",
         WsAction::text(R"({"type":"Results","channel":{"alternatives":[]}})"), false},
        {"a frame that breaks the protocol", WsAction::garbage(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin.script().clear();
        standin.script().after_audio(
            1280, {WsAction::text(dg::results("almost done", F, false)), c.answer});
        try {
            run(stt, 1, /*end=*/false);
            FAIL() << "no failure";
        } catch (const net::WebSocketError&) {
            EXPECT_TRUE(c.connection_error);
        } catch (const SttError&) {
            EXPECT_FALSE(c.connection_error);
        }
        EXPECT_EQ(events.text(),
                  (std::vector<std::string>{"partial:almost done", "segment:almost done@0.0-1.0",
                                            "final:almost done"}));
    }
}

}  // namespace
}  // namespace norvale
