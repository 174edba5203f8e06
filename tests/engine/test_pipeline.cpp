// Whole captioning runs in developer mode: the real-time microphone, the
// Deepgram stand-in over TLS, and a test translator for the worker's behaviour.

#include "tests/engine/pipeline_fixture.h"

namespace norvale {
namespace {

using standin::WsAction;
using standin::WsActions;
namespace dg = standin::deepgram;
using test::PipelineTest;
using namespace std::chrono_literals;

// Runs a whole CaptionPipeline against a scripted recognizer service and checks what comes out of
// it. A test sets up its script, delays and settings before start(), waits until an expected line
// shows up in the log, ends the run and then compares. The log holds the pipeline's signals as
// prefixed text lines in order of arrival, so the order of events is checked by comparing
// positions. A second log, tlog, belongs to the test translator and is read once the run is over.
constexpr bool FINAL = true;

// A failure's text carries a trace after its message, starting at the first newline, so only this
// part can be compared exactly. Without a newline find gives npos and the whole text is returned.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Fails as a recognizer fails when the service ends the stream with a close
// that is no passing fault (a policy close): the pending sentence first, then
// the failure naming code and reason.
class ErrorClosedRecognizer : public Recognizer {
  public:
    static constexpr const char* MESSAGE =
        "Deepgram closed the connection: 1008 DATA-0000 (policy violation)";
    ErrorClosedRecognizer() : Recognizer("key", "ko", "test") {}

    // Waiting for one audio chunk puts the failure in the middle of an active run, not at its
    // start. The sentence is delivered as segment and then as final, without times, before the
    // throw, so the pipeline still has a translation to finish when the error reaches it.
    boost::asio::awaitable<void> run(AudioQueue& queue, TextCallback, TextCallback on_final,
                                     StatusCallback on_status) override {
        on_status({RunStatusKind::connected});
        co_await queue.pop();
        if (on_segment) on_segment("끊기기 전 문장.", std::nullopt, std::nullopt);
        on_final("끊기기 전 문장.");
        throw SttError(MESSAGE, SttFailure::closed, {}, 1008);
    }
};

TEST_F(PipelineTest, RunFromTheMicrophoneCaptionsTranslatesAndKeepsTheLastSentence) {
    deepgram.narrate({"첫 번째 문장입니다.", "두 번째 문장입니다."});
    // Translations take a while, so the last one is still in flight at the shutdown.
    translate_delay = 300ms;
    // The service's last result comes after CloseStream, right before its close.
    deepgram.script().on_message(
        "CloseStream", {WsAction::text(dg::results("마지막 문장.", FINAL, true, 30.0, 1.0))});
    test::SpeechPlayer speech;
    start();
    ASSERT_TRUE(until([&] { return log.count("translated:") >= 2; }, 30s));
    stop_and_finish();

    // Status lines in their order, nothing else.
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{t("st.devmode"), t("st.micstart"), t("st.connecting"),
                                        t("st.connected"), t("st.stopped")}));
    EXPECT_EQ(log.all.back(), "finished");
    EXPECT_FALSE(log.count("failed:"));
    // Guards against a run that passes on silence: the captions are scripted, so they alone would
    // not show that the microphone heard anything.
    EXPECT_GT(log.loud_levels, 0) << "the speech reached the pipeline";
    EXPECT_FALSE(log.count("quota:")) << "developer mode is not metered";

    // Every sentence: segment, final, then its translation; the last one before Stop too.
    const auto finals = log.with("final:");
    ASSERT_GE(finals.size(), 3u);
    EXPECT_EQ(finals.back(), "마지막 문장.");
    const long stopped = log.index("status:" + t("st.stopped"));
    // Each search starts from the position of the one before, so the three hits belong to the same
    // sentence even if a text occurs more than once. An absent line gives -1, which the first
    // check catches for the segment and the others for what follows.
    for (const auto& f : finals) {
        SCOPED_TRACE(f);
        const long seg = log.index("segment:" + f);
        const long fin = log.index("final:" + f, seg);
        const long tr = log.index("translated:" + f + "|EN(" + f + ")", fin);
        EXPECT_GE(seg, 0);
        EXPECT_GT(fin, seg);
        EXPECT_GT(tr, fin);
        EXPECT_LT(tr, stopped);
    }
    ASSERT_EQ(log.segments.size(), finals.size());
    expect_timeline();
}

TEST_F(PipelineTest, SilencePausesSoundResumesWithAFreshConnectionAndStopDuringAPauseEnds) {
    settings.silence_pause_min = 0.05;  // 3 s
    start();
    ASSERT_TRUE(until_event("paused:1"));
    const std::string paused_line = "status:" + t("st.paused", {{"n", 0.05}});
    EXPECT_NE(paused_line.find("0.05"), std::string::npos);
    // The status line has to come directly before the paused signal, with no other event between
    // them.
    EXPECT_EQ(log.index(paused_line) + 1, log.index("paused:1"));
    // The recognizer run ended with the end of audio.
    ASSERT_TRUE(deepgram.wait_for([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    EXPECT_TRUE(deepgram.connections()[0].close_stream);

    {
        test::SpeechPlayer speech;
        ASSERT_TRUE(speech.playing());
        ASSERT_TRUE(until_event("paused:0"));
        EXPECT_EQ(log.index("status:" + t("st.resumed")) + 1, log.index("paused:0"));
        // A new connection whose audio starts with the speech: the queue is fresh.
        ASSERT_TRUE(deepgram.wait_for(
            [](const auto& c) { return c.size() == 2 && c[1].audio_bytes >= 10 * 1280; }));
        const auto frames = deepgram.connections()[1].frames;
        bool sound = false;
        for (std::size_t i = 0; i < 5 && i < frames.size(); ++i) {
            // One nonzero byte in the first five frames is enough. Audio left in the queue from
            // the pause would put zeros there instead.
            for (char b : frames[i].data) sound |= b != 0;
        }
        EXPECT_TRUE(sound) << "the second connection began with stale silence";
        // After the speech, silence pauses the run again.
        const long resumed = log.index("paused:0");
        // Only a pause after the resume counts; the first one is still in the log and would
        // otherwise satisfy the wait at once.
        ASSERT_TRUE(until([&] { return log.index("paused:1", resumed) > resumed; }, 20s));
    }
    stop_and_finish();
    const long second_pause = log.index("paused:1", log.index("paused:0"));
    EXPECT_EQ(log.index("paused:0", second_pause), -1) << "a stop during a pause does not resume";
    EXPECT_EQ(deepgram.connections().size(), 2u);
    EXPECT_GT(log.index("status:" + t("st.stopped")), second_pause);
    EXPECT_EQ(log.all.back(), "finished");
    EXPECT_FALSE(log.count("failed:"));
}

TEST_F(PipelineTest, SetupFailuresGiveFailedWithTheMessageThenFinished) {
    const std::string no_dg_key = t("stt.err.nokey.deepgram");
    std::string no_device;
    // The expected text is taken from the capture itself by opening the same impossible device,
    // 9999, that the microphone case uses. If start() did not throw, no_device stays empty and the
    // assertion ends the test here.
    try {
        MicCapture(9999, [](AudioChunk) {}).start();
    } catch (const AudioError& e) {
        no_device = e.what();
    }
    ASSERT_FALSE(no_device.empty());

    struct Case {
        const char* name;
        std::function<void(Settings&)> set;
        bool test_parts;
        RunFailureKind kind;
        std::string message;
        std::vector<std::string> statuses;
    };
    // The expected statuses also fix the order of the setup: a missing user or key fails before
    // the developer mode line is sent, a bad microphone after it but before the line for its
    // start.
    const std::vector<Case> cases = {
        {"server mode without a user",
         [](Settings& s) { s.deepgram_api_key = s.openai_api_key = ""; },
         false,
         RunFailureKind::needs_login,
         t("err.needlogin"),
         {}},
        {"a missing developer key",
         [](Settings& s) { s.deepgram_api_key = ""; },
         true,
         RunFailureKind::recognizer,
         no_dg_key,
         {}},
        {"a microphone that cannot open",
         [](Settings& s) { s.input_device = 9999; },
         true,
         RunFailureKind::microphone,
         no_device,
         {t("st.devmode")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the shared settings, so they are put back at the end of the loop;
        // otherwise the empty key of one case would make the next fail for the wrong reason.
        Settings base = settings;
        c.set(settings);
        use_test_parts = c.test_parts;
        log = {};
        start();
        ASSERT_TRUE(until_event("finished"));
        // The finished signal is not the end of the thread, so that is waited for separately.
        ASSERT_TRUE(pipeline->wait(2000));
        EXPECT_EQ(log.statuses(), c.statuses);
        const auto failed = log.with("failed:");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(log.failures, std::vector<RunFailureKind>{c.kind});
        EXPECT_EQ(first_line(failed[0]), c.message);
        EXPECT_NE(failed[0].find("\n  at "), std::string::npos) << failed[0];
        EXPECT_EQ(log.all.back(), "finished");
        settings = base;
    }
    EXPECT_TRUE(deepgram.connections().empty());
}

TEST_F(PipelineTest, StopBeforeTheFirstConnectionStartsAndStopsTheMicrophoneOnly) {
    start(std::nullopt, /*stop_first=*/true);
    ASSERT_TRUE(until_event("finished"));
    EXPECT_EQ(log.statuses(),
              (std::vector<std::string>{t("st.devmode"), t("st.micstart"), t("st.stopped")}));
    EXPECT_TRUE(deepgram.connections().empty());
    EXPECT_TRUE(pipeline->wait(2000));
    EXPECT_FALSE(pipeline->isRunning());

    // A pipeline never started: wait is immediate, request_stop only sets the flag.
    CaptionPipeline idle(RunConfig::from(settings), std::nullopt);
    idle.request_stop();
    EXPECT_TRUE(idle.wait(0));
    EXPECT_FALSE(idle.isRunning());
}

TEST_F(PipelineTest, TheServiceClosingWhileActiveEndsTheRunNormally) {
    // After 10240 bytes of audio comes a last sentence and a close with 1000, the normal code.
    // Unlike the 1008 of the next test, it must not produce a failure.
    deepgram.script().after_audio(
        8 * 1280, {WsAction::text(dg::results("끝.", FINAL, true)), WsAction::close(1000)});
    start();
    ASSERT_TRUE(until_event("finished"));
    EXPECT_EQ(log.statuses().back(), t("st.stopped"));
    EXPECT_FALSE(log.count("failed:"));
    EXPECT_TRUE(log.has("translated:끝.|EN(끝.)"));
}

TEST_F(PipelineTest, ARecognizerRunFailedByAPolicyCloseFailsTheRunAfterItsLastSentence) {
    // The captured log is a copy of the translator's handle tlog, not the fixture's signal log of
    // the same name.
    custom_parts = [log = tlog](const RunConfig& c, const std::optional<User>&) {
        RunParts parts;
        parts.stt = std::make_unique<ErrorClosedRecognizer>();
        parts.translators.push_back(
            {c.target_lang, std::make_unique<test::TestTranslator>(log, 0ms)});
        return parts;
    };
    start();
    ASSERT_TRUE(until_event("finished"));
    const auto failed = log.with("failed:");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(first_line(failed[0]), ErrorClosedRecognizer::MESSAGE);
    EXPECT_EQ(log.failures, std::vector<RunFailureKind>{RunFailureKind::recognizer_closed});
    EXPECT_NE(failed[0].find("ErrorClosedRecognizer::run"), std::string::npos) << failed[0];
    // The sentence before the close is captioned; then Stopped, failed, finished.
    const long stopped = log.index("status:" + t("st.stopped"));
    EXPECT_LT(log.index("translated:끊기기 전 문장.|EN(끊기기 전 문장.)"), stopped);
    // The failure follows the stopped status directly, so the translation checked above was
    // delivered before both.
    EXPECT_EQ(log.index("failed:" + failed[0]), stopped + 1);
    EXPECT_EQ(log.all.back(), "finished");
}

TEST_F(PipelineTest, ASlowTranslatorGetsMergedRequestsOneAtATimeAndLosesNothing) {
    // The six sentences arrive in one burst, while a single translation takes 600 ms, so the later
    // ones have to wait behind the first.
    translate_delay = 600ms;
    const std::vector<std::string> said = {"하나.", "둘.", "셋.", "넷.", "다섯.", "여섯."};
    WsActions burst;
    for (const auto& s : said) burst.push_back(WsAction::text(dg::results(s, FINAL, true)));
    deepgram.script().after_audio(1280, burst);
    start();
    ASSERT_TRUE(until([&] { return log.count("final:") == 6; }));
    // The translator's log is read only after the run: it is written on the pipeline thread.
    ASSERT_TRUE(until([&] {
        // A merged request ends with its last sentence, so looking for that sentence right before
        // the bar works whether it was sent alone or with others.
        const auto tr = log.with("translated:");
        return !tr.empty() && tr.back().find("여섯.|") != std::string::npos;
    }));
    stop_and_finish();
    EXPECT_EQ(log.count("translated:"), static_cast<int>(tlog->requests.size()));

    EXPECT_EQ(tlog->max_in_flight, 1);
    EXPECT_LT(tlog->requests.size(), said.size()) << "sentences waiting were merged";
    std::string all_sent, all_said;
    // Joined with spaces, the requests must give the same text as the sentences. For example "하나."
    // and "둘. 셋. 넷. 다섯. 여섯." pass, while a lost, repeated or reordered sentence does not.
    for (const auto& r : tlog->requests) all_sent += (all_sent.empty() ? "" : " ") + r;
    for (const auto& s : said) all_said += (all_said.empty() ? "" : " ") + s;
    EXPECT_EQ(all_sent, all_said);
    for (const auto& r : tlog->requests) EXPECT_TRUE(log.has("translated:" + r + "|EN(" + r + ")"));
}

TEST_F(PipelineTest, TranslatorFailuresAndEmptyTranslationsLeaveTheRunGoing) {
    // The thresholds of 1280, 15360 and 30720 bytes put audio between the sentences. If the third
    // were merged with a neighbour, the exact line waited for below would never come.
    deepgram.script().after_audio(1280, {WsAction::text(dg::results("FAIL 하나.", FINAL, true))});
    deepgram.script().after_audio(12 * 1280,
                                  {WsAction::text(dg::results("SILENT 둘.", FINAL, true))});
    deepgram.script().after_audio(24 * 1280, {WsAction::text(dg::results("셋.", FINAL, true))});
    start();
    ASSERT_TRUE(until_event("translated:셋.|EN(셋.)"));
    stop_and_finish();
    EXPECT_EQ(log.with("final:"), (std::vector<std::string>{"FAIL 하나.", "SILENT 둘.", "셋."}));
    EXPECT_EQ(log.with("translated:"), (std::vector<std::string>{"셋.|EN(셋.)"}));
    // The refused sentence gives one status line, the empty translation gives none, and neither
    // leaves a translated line.
    EXPECT_EQ(log.count("status:" + t("st.trerr", {{"e", "test refusal"}})), 1);
    EXPECT_FALSE(log.count("failed:"));
}

TEST_F(PipelineTest, ThePipelineObjectGoneMidRunDropsSignalsAndTheRunStillShutsDown) {
    start();
    ASSERT_TRUE(until_event("status:" + t("st.connected")));
    pipeline.reset();  // asks the run to stop; its later signals reach nobody
    EXPECT_TRUE(deepgram.wait_for([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    EXPECT_TRUE(deepgram.connections()[0].close_stream);
    // The condition is never true, so this just processes events for 300 ms and gives a late
    // signal the time to show up in the log.
    test::process_until([] { return false; }, 300ms);
    EXPECT_FALSE(log.has("finished"));
}

}  // namespace
}  // namespace norvale
