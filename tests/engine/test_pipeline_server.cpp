// Server-mode runs: keys from the backend stand-in before every connection,
// translation through the backend, and usage metering with short periods.

#include <nlohmann/json.hpp>

#include "tests/engine/server_pipeline_fixture.h"

namespace norvale {
namespace {

using standin::BackendStandin;
using standin::Response;
using standin::WsAction;
using test::ServerPipelineTest;
namespace dg = standin::deepgram;
using namespace std::chrono_literals;

constexpr bool FINAL = true;

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST_F(ServerPipelineTest, RunWithABackendKeyTranslatesMetersAndKeepsTheLastSentence) {
    deepgram.narrate({"첫 번째 문장입니다.", "두 번째 문장입니다."});
    deepgram.script().on_message(
        "CloseStream", {WsAction::text(dg::results("마지막 문장.", FINAL, true, 30.0, 1.0))});
    test::SpeechPlayer speech;
    start(user);
    ASSERT_TRUE(until(
        [&] { return log.count("translated:") >= 2 && requests("/api/heartbeat") >= 2; }, 30s));
    stop_and_finish();

    EXPECT_EQ(log.statuses(), (std::vector<std::string>{t("st.micstart"), t("st.connecting"),
                                                        t("st.connected"), t("st.stopped")}));
    EXPECT_EQ(log.all.back(), "finished");
    EXPECT_FALSE(log.count("failed:"));

    // One key, fetched before the connection, and the connection used it.
    EXPECT_EQ(requests("/api/stt-token"), 1u);
    const auto keys = connection_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(BackendStandin::issued_form(keys[0]));
    EXPECT_EQ(deepgram.connections()[0].handshake.query_value("model"), "nova-3");

    // Quota: the key's remaining time first, then each report's figures.
    const auto quotas = log.with("quota:");
    ASSERT_GE(quotas.size(), 3u);
    EXPECT_EQ(quotas[0], "14400,0,free");
    for (std::size_t i = 1; i < quotas.size(); ++i)
        EXPECT_EQ(quotas[i].substr(quotas[i].find(',')), ",14400,free");
    // Each report carries the whole seconds of one period of active time.
    for (const auto& r : backend.requests("/api/heartbeat")) {
        EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"seconds", 1}}));
    }

    const auto finals = log.with("final:");
    ASSERT_GE(finals.size(), 3u);
    EXPECT_EQ(finals.back(), "마지막 문장.");
    for (const auto& f : finals) {
        SCOPED_TRACE(f);
        const long fin = log.index("final:" + f);
        EXPECT_LT(log.index("segment:" + f), fin);
        EXPECT_GT(log.index("translated:" + f + "|[en] " + f, fin), fin);
    }
    EXPECT_EQ(requests("/api/translate"), finals.size());
    expect_timeline();
}

TEST_F(ServerPipelineTest, KeyRefreshBeforeEachConnectionOnlyWhenTheKeyIsNearItsExpiry) {
    settings.silence_pause_min = 0.05;  // pause after 3 s of silence
    struct Case {
        const char* name;
        std::chrono::seconds lifetime;
        std::size_t fetches;
    };
    for (const Case c : {Case{"a fresh key serves the reconnect", 900s, 1},
                         Case{"a key within 120 s of its expiry is replaced", 60s, 2}}) {
        SCOPED_TRACE(c.name);
        backend.set_key_lifetime(c.lifetime);
        const std::size_t fetched_before = requests("/api/stt-token");
        const std::size_t connections_before = deepgram.connections().size();
        log = {};
        start(user);
        ASSERT_TRUE(until_event("paused:1"));
        {
            test::SpeechPlayer speech;
            ASSERT_TRUE(
                until([&] { return deepgram.connections().size() == connections_before + 2; }));
        }
        stop_and_finish();
        EXPECT_EQ(requests("/api/stt-token") - fetched_before, c.fetches);
        const auto keys = connection_keys();
        const std::string& first = keys[connections_before];
        const std::string& second = keys[connections_before + 1];
        EXPECT_EQ(first != second, c.fetches == 2);
        EXPECT_FALSE(log.count("failed:"));
        // Each key answer reports the remaining time (allowance 0).
        const auto quotas = log.with("quota:");
        EXPECT_EQ(std::count_if(quotas.begin(), quotas.end(),
                                [](const std::string& q) { return q.ends_with(",0,free"); }),
                  static_cast<long>(c.fetches));
    }
}

TEST_F(ServerPipelineTest, KeyFetchFailuresFailTheRunWithTheBackendsMessage) {
    struct Case {
        const char* name;
        Response answer;
        RunFailureKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"time used up", BackendStandin::error("quota_exceeded", 403),
         RunFailureKind::quota_exhausted, std::string(API_ERROR_MESSAGES().at("quota_exceeded"))},
        {"an answer without a key", Response::json(200, R"({"model":"nova-3"})"),
         RunFailureKind::backend, t("api.err.nokey")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script("/api/stt-token", c.answer);
        log = {};
        start(user);
        ASSERT_TRUE(until_event("finished"));
        EXPECT_EQ(log.statuses(), (std::vector<std::string>{t("st.micstart"), t("st.stopped")}));
        const auto failed = log.with("failed:");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(log.failures, std::vector<RunFailureKind>{c.kind});
        EXPECT_EQ(first_line(failed[0]), c.message);
        EXPECT_NE(failed[0].find("ensure_stt_key"), std::string::npos) << failed[0];
        EXPECT_EQ(log.index("failed:" + failed[0]) + 1, log.index("finished"));
    }
    EXPECT_TRUE(deepgram.connections().empty());
}

TEST_F(ServerPipelineTest, AKeyAnswersRemainingTimeIsTruncatedIntoQuota) {
    backend.script(
        "/api/stt-token",
        Response::json(200, R"({"key":"dg-scripted","remainingSec":599.9,"plan":"paid"})"));
    deepgram.accept_keys([](const std::string& key) { return key == "dg-scripted"; });
    start(user);
    ASSERT_TRUE(until_event("status:" + t("st.connected")));
    stop_and_finish();
    EXPECT_EQ(log.with("quota:").front(), "599,0,paid");
    EXPECT_EQ(connection_keys(), (std::vector<std::string>{"dg-scripted"}));
}

// The ID token runs out a few seconds into the run: the next backend calls
// (translations, reports, possibly at once) share one refresh and the run goes
// on with the new token.
TEST_F(ServerPipelineTest, AnIdTokenExpiringDuringTheRunIsRefreshedOnceAndTheRunGoesOn) {
    identity.set_id_token_lifetime(63s);  // counted as expired 60 s early: 3 s from now
    user = sign_in("speaker@example.com", "secret-pass");
    identity.set_id_token_lifetime(3600s);
    const auto token_calls = [&] {
        std::size_t n = 0;
        for (const auto& r : identity_server.requests()) n += r.path.ends_with("/v1/token");
        return n;
    };
    const auto bearers = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path.starts_with("/api/"))
                out.push_back(r.header("Authorization").value_or("").substr(7));
        return out;
    };
    const auto after_refresh = [&] {
        const auto all = bearers();
        const auto fresh = std::find_if(all.begin(), all.end(),
                                        [&](const std::string& b) { return b != user.id_token; });
        return std::vector<std::string>(fresh, all.end());
    };
    deepgram.narrate({"첫 번째 문장입니다.", "두 번째 문장입니다."});
    test::SpeechPlayer speech;
    start(user);
    ASSERT_TRUE(until([&] { return after_refresh().size() >= 6; }, 40s)) << log.all.size();
    const auto translated = log.count("translated:");
    ASSERT_TRUE(until([&] { return log.count("translated:") > translated; }, 20s));
    stop_and_finish();

    EXPECT_FALSE(log.count("failed:"));
    EXPECT_EQ(token_calls(), 1u);
    const auto fresh = after_refresh();
    for (const auto& b : fresh) EXPECT_EQ(b, fresh.front());  // never the old token again
    EXPECT_GE(requests("/api/heartbeat"), 3u);
}

TEST_F(ServerPipelineTest, AFailedReportIsOneStatusLineAndItsSecondsAreNotSentAgain) {
    backend.script("/api/heartbeat", BackendStandin::error("rate_limited", 429));
    start(user);
    ASSERT_TRUE(until([&] { return requests("/api/heartbeat") >= 2 && log.count("quota:") >= 2; }));
    stop_and_finish();
    const std::string hberr =
        "status:" + t("st.hberr", {{"e", API_ERROR_MESSAGES().at("rate_limited")}});
    EXPECT_EQ(log.count(hberr), 1);
    EXPECT_EQ(log.count("status:" + t("st.hberr", {{"e", ""}})), 1) << "one line of that kind";
    const auto reports = backend.requests("/api/heartbeat");
    EXPECT_EQ(nlohmann::json::parse(reports[1].body), nlohmann::json({{"seconds", 1}}));
    EXPECT_FALSE(log.count("failed:"));
}

TEST_F(ServerPipelineTest, AnExhaustedAnswerStopsTheRunWithoutFailing) {
    backend.script(
        "/api/heartbeat",
        Response::json(
            200, R"({"remainingSec":0,"allowanceSec":14400,"plan":"free","exhausted":true})"));
    start(user);
    ASSERT_TRUE(until_event("finished"));
    // The report comes 1 s into the run, and a loaded machine can take longer
    // to connect the recognizer: its line may come on either side of this one.
    std::vector<std::string> statuses;
    for (const auto& s : log.statuses())
        if (s != t("st.connected")) statuses.push_back(s);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], t("st.exhausted"));
    EXPECT_EQ(statuses.back(), t("st.stopped"));
    EXPECT_EQ(log.with("quota:").back(), "0,14400,free");
    EXPECT_FALSE(log.count("failed:"));
    EXPECT_EQ(requests("/api/heartbeat"), 1u);
    ASSERT_EQ(deepgram.connections().size(), 1u);
    EXPECT_TRUE(deepgram.connections()[0].close_stream);
}

// Four caption languages: the overlay's English, German whose first answer
// never comes, French that the backend refuses every time, and Japanese. The
// overlay and Japanese keep up with the speech while German has its one
// request out, and French's refusals make one status line.
TEST_F(ServerPipelineTest, ASlowAndAFailingCaptionLanguageHoldUpNoOther) {
    settings.target_lang = "en";
    settings.extra_target_langs = {"de", "fr", "ja"};
    periods.translation_drain = 2s;  // German's request is still out at the stop
    auto held = Response::json(200, R"({"translation":"zu spät"})");
    held.delay = std::chrono::hours(1);
    backend.script_translation("de", held, 1000);
    backend.script_translation("fr", BackendStandin::error("translate_provider_error", 502), 1000);
    const auto asked = [&](const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : backend.requests("/api/translate"))
            n += nlohmann::json::parse(r.body).at("target") == target;
        return n;
    };
    deepgram.narrate({"첫 번째 문장입니다.", "두 번째 문장입니다."});
    test::SpeechPlayer speech;
    start(user);
    ASSERT_TRUE(
        until([&] { return log.count("translated:") >= 3 && log.count("lang:ja:") >= 3; }, 40s));
    // Three sentences on, German is still at its first and only request.
    EXPECT_EQ(log.count("lang:de:"), 0);
    EXPECT_EQ(asked("de"), 1u);
    stop_and_finish();

    EXPECT_FALSE(log.count("failed:"));
    EXPECT_EQ(asked("de"), 1u) << "one request out at a time";
    EXPECT_EQ(log.count("lang:de:"), 0);
    EXPECT_EQ(log.count("lang:fr:"), 0);
    // Each sentence is asked in French, and the refusal is one line of the run.
    EXPECT_GE(asked("fr"), 3u);
    const std::string langerr =
        t("st.langerr",
          {{"lang", "Français"}, {"e", API_ERROR_MESSAGES().at("translate_provider_error")}});
    EXPECT_EQ(log.count("status:" + langerr), 1) << ::testing::PrintToString(log.statuses());
    EXPECT_EQ(log.statuses().size(), 5u) << ::testing::PrintToString(log.statuses());
    EXPECT_FALSE(log.count("status:" + t("st.trerr", {{"e", ""}}))) << "no per-sentence line";

    // The overlay's and Japanese captions: every sentence, in order, after its final.
    const auto en = log.with("translated:");
    const auto ja = log.with("lang:ja:");
    ASSERT_GE(en.size(), 3u);
    ASSERT_GE(ja.size(), 3u);
    for (std::size_t i = 0; i < std::min(en.size(), ja.size()); ++i) {
        const std::string text = en[i].substr(0, en[i].find('|'));
        SCOPED_TRACE(text);
        EXPECT_EQ(en[i], text + "|[en] " + text);
        EXPECT_EQ(ja[i], text + "|[ja] " + text);
        EXPECT_LT(log.index("final:" + text), log.index("lang:ja:" + ja[i]));
    }
}

}  // namespace
}  // namespace norvale
