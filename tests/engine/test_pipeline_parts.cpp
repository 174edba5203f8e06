// The run's socket-free pieces: segment timing, the translation merge, the
// loop-side event and queue, and the kind of a run's failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/api.h"
#include "account/auth.h"
#include "app/config.h"
#include "engine/audio.h"
#include "engine/pipeline.h"
#include "engine/pipeline_parts.h"
#include "engine/run_failure.h"
#include "engine/stt.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "tests/support/loop_runner.h"

namespace norvale {
namespace {

namespace asio = boost::asio;
using test::run_on;

std::string repeat(const char* piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The panel decides by these kinds: the subscription offer, the TLS hint.
TEST(RunFailureKind, FollowsTheTypeAndCodeOfWhatWasThrown) {
    using K = RunFailureKind;
    struct Case {
        const char* name;
        std::exception_ptr cause;
        K kind;
    };
    const auto e = [](auto failure) { return std::make_exception_ptr(failure); };
    const Case cases[] = {
        {"no user", e(RunError(K::needs_login, "x")), K::needs_login},
        {"time used up", e(ApiError(ApiFailure::service, "quota_exceeded")), K::quota_exhausted},
        {"another backend code", e(ApiError(ApiFailure::service, "rate_limited")), K::backend},
        // The code decides, not a text that happens to contain it.
        {"a code that only contains it", e(ApiError(ApiFailure::service, "quota_exceeded_soon")),
         K::backend},
        {"no key in the answer", e(ApiError(ApiFailure::missing_key)), K::backend},
        {"backend unreachable", e(ApiError(ApiFailure::connection, "refused")), K::network},
        {"backend behind interception", e(ApiError(ApiFailure::connection, "tls", true)),
         K::certificate},
        {"refresh refused", e(AuthError(AuthFailure::service, "INVALID_REFRESH_TOKEN")),
         K::sign_in_refused},
        {"identity unreachable", e(AuthError(AuthFailure::network, "timed out")), K::network},
        {"identity behind interception", e(AuthError(AuthFailure::network, "tls", true)),
         K::certificate},
        {"recognizer handshake refused", e(net::HandshakeRejected(401, "Unauthorized", "")),
         K::recognizer_refused},
        {"recognizer behind interception", e(net::WebSocketError("tls", true)), K::certificate},
        {"recognizer unreachable", e(net::WebSocketError("refused")), K::network},
        {"recognizer closed", e(SttError("closed", SttFailure::closed)), K::recognizer_closed},
        {"provider key missing", e(SttError("no key", SttFailure::missing_key)), K::recognizer},
        {"microphone", e(AudioError("Invalid device")), K::microphone},
        {"anything else", e(std::runtime_error("x")), K::other},
        {"not even an exception", e(42), K::other},
    };
    for (const auto& c : cases) EXPECT_EQ(run_failure_kind(c.cause), c.kind) << c.name;
}

// The caption language may change after the list was loaded; each mode makes
// its own kind of translator per caption language, the caption language's first.
TEST(RunParts, OneTranslatorPerCaptionLanguageOfTheRunsMode) {
    Settings settings;
    settings.extra_target_langs = {"ja", "en", "de"};
    settings.target_lang = "ja";
    RunConfig config = RunConfig::from(settings);
    ASSERT_EQ(config.extra_langs, (std::vector<std::string>{"en", "de"}));
    config.source_lang = "ko";

    config.direct_mode = true;
    config.stt_provider = "deepgram";
    config.deepgram_key = "dg-key";
    config.openai_key = "oa-key";
    const RunParts direct = make_run_parts(config, std::nullopt);
    ASSERT_EQ(direct.translators.size(), 3u);
    const std::pair<std::string, std::string> expected[] = {
        {"ja", "日本語"}, {"en", "English"}, {"de", "Deutsch"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [lang, name] = expected[i];
        SCOPED_TRACE(lang);
        EXPECT_EQ(direct.translators[i].lang, lang);
        const auto* translator =
            dynamic_cast<const Translator*>(direct.translators[i].translator.get());
        ASSERT_NE(translator, nullptr);
        EXPECT_NE(translator->system_prompt().find("concise spoken " + name + " suitable"),
                  std::string::npos);
    }

    config.direct_mode = false;
    const RunParts server = make_run_parts(config, User{});
    ASSERT_EQ(server.translators.size(), 3u);
    EXPECT_EQ(server.translators[0].lang, "ja");
    EXPECT_EQ(server.translators[2].lang, "de");
    for (const auto& lane : server.translators)
        EXPECT_NE(dynamic_cast<const ServerTranslator*>(lane.translator.get()), nullptr);
}

TEST(SegmentClock, PlacesSentencesInOrderWithoutOverlap) {
    struct Step {
        const char* text;
        std::optional<double> rel_start, rel_end;
        double now;  // seconds since the session start
        double start, end;
    };
    struct Case {
        const char* name;
        double offset;
        double previous_end;  // set up by a first sentence ending there
        std::vector<Step> steps;
    };
    const std::string thirty = repeat("가", 30);
    const std::vector<Case> cases = {
        {"recognizer times are shifted by the connection offset",
         12.0,
         0.0,
         {{"a", 1.0, 2.5, 99.0, 13.0, 14.5}}},
        {"a start before the previous end starts there",
         12.0,
         13.5,
         {{"b", 1.0, 2.5, 99.0, 13.5, 14.5}}},
        {"a segment shorter than 0.3 s is stretched", 0.0, 0.0, {{"c", 1.0, 1.1, 99.0, 1.0, 1.3}}},
        {"estimated: 30 characters at 20.0 s after an end at 10.0",
         0.0,
         10.0,
         {{thirty.c_str(), std::nullopt, std::nullopt, 20.0, 16.4, 20.0}}},
        {"estimated: the 1.5 s minimum is cut at the previous end",
         0.0,
         19.0,
         {{"다섯글자다", std::nullopt, std::nullopt, 20.0, 19.0, 20.0}}},
        {"one time absent counts as none", 5.0, 0.0, {{"d", 1.0, std::nullopt, 4.0, 2.5, 4.0}}},
        {"estimated at the very start stays at zero or later",
         0.0,
         0.0,
         {{"e", std::nullopt, std::nullopt, 0.5, 0.0, 0.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentClock clock;
        if (c.previous_end > 0) {
            clock.place("first", c.previous_end - 1.0, c.previous_end, 0.0);
            ASSERT_DOUBLE_EQ(clock.previous_end(), c.previous_end);
        }
        clock.connection_offset = c.offset;
        for (const auto& s : c.steps) {
            TimedSegment seg = clock.place(s.text, s.rel_start, s.rel_end, s.now);
            EXPECT_NEAR(seg.start, s.start, 1e-9);
            EXPECT_NEAR(seg.end, s.end, 1e-9);
            EXPECT_EQ(seg.text, s.text);
            EXPECT_DOUBLE_EQ(clock.previous_end(), seg.end);
        }
    }
}

TEST(MergeWaiting, JoinsWaitingSentencesUpToTheLimit) {
    const std::string a70 = repeat("a", 70), b20 = repeat("가", 20), c30 = repeat("c", 30);
    struct Case {
        const char* name;
        std::string first;
        TranslationEntries waiting;
        std::string merged;
        TranslationEntries left;
    };
    const std::vector<Case> cases = {
        {"70 + 20 merge to 91 characters; the 30 waits", a70, {b20, c30}, a70 + " " + b20, {c30}},
        {"nothing waiting", "hi", {}, "hi", {}},
        {"80 characters take nothing more", repeat("x", 80), {"y"}, repeat("x", 80), {"y"}},
        {"short ones all merge", "one.", {"two.", "three."}, "one. two. three.", {}},
        {"the end marker goes back to the tail",
         "one.",
         {"two.", std::nullopt},
         "one. two.",
         {std::nullopt}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_waiting(c.first, c.waiting), c.merged);
        EXPECT_EQ(c.waiting, c.left);
    }
}

TEST(TranslationQueue, DeliversInOrderThenTheEndMarker) {
    net::LoopThread loop("test-loop");
    TranslationQueue q(loop.executor());
    auto got = run_on(loop, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                co_await net::sleep_for(std::chrono::milliseconds(10));
                q.push("one");
                q.push("two");
                q.push_end();
            },
            asio::detached);
        while (auto e = co_await q.pop()) out.push_back(*e);
        out.push_back("<end>");
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "<end>"}));
}

}  // namespace
}  // namespace norvale
