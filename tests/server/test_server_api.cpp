// The backend's endpoints over a real socket: identity, captioning time,
// recognizer keys, translation, bad input, limits; and the app's own client
// against it.

#include "tests/server/server_fixture.h"

#include <cmath>
#include <ctime>
#include <thread>

#include "account/api.h"
#include "engine/chat_request.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;

TEST_F(ServerTest, EveryCallNeedsAValidToken) {
    auto r = call("GET", "/api/me", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "missing_token");
    r = call("GET", "/api/me", "", "", {{"Authorization", "Bearer not.a.token"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "invalid_token");
    for (const auto& [m, p] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/heartbeat"},
                                                          {"POST", "/api/stt-token"},
                                                          {"POST", "/api/translate"},
                                                          {"POST", "/api/checkout"}})
        EXPECT_EQ(error_of(call(m, p, "")), "missing_token") << p;
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM accounts"), 0);
}

TEST_F(ServerTest, MeMakesTheAccountWithTheFreeAllowance) {
    const auto r = call("GET", "/api/me", "alice");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r),
              (json{{"remainingSec", 14400}, {"allowanceSec", 14400}, {"plan", "free"}}));
    EXPECT_FALSE(r.headers.at("x-request-id").empty());
}

TEST_F(ServerTest, HeartbeatsCountDownAndAKeyedRepeatCountsOnce) {
    auto r =
        call("POST", "/api/heartbeat", "bob", R"({"seconds": 60})", {{"Idempotency-Key", "hb-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"remainingSec", 14340},
                                {"allowanceSec", 14400},
                                {"plan", "free"},
                                {"exhausted", false}}));
    const auto again =
        call("POST", "/api/heartbeat", "bob", R"({"seconds": 60})", {{"Idempotency-Key", "hb-1"}});
    EXPECT_EQ(again.body, r.body);
    EXPECT_EQ(body_of(call("GET", "/api/me", "bob"))["remainingSec"], 14340);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports"), 1);
}

TEST_F(ServerTest, TheLastSecondsExhaustTheAccount) {
    call("GET", "/api/me", "carol");
    tdb.exec("UPDATE accounts SET remaining_sec = 30 WHERE uid = 'carol'");
    const auto r = call("POST", "/api/heartbeat", "carol", R"({"seconds": 60})");
    EXPECT_EQ(body_of(r)["remainingSec"], 0);
    EXPECT_EQ(body_of(r)["exhausted"], true);
    const auto key = call("POST", "/api/stt-token", "carol");
    EXPECT_EQ(key.status, 403);
    EXPECT_EQ(error_of(key), "quota_exceeded");
}

TEST_F(ServerTest, BadReportsChangeNothing) {
    call("GET", "/api/me", "dave");
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"not json", "bad_request"},
        {"[60]", "bad_request"},
        {R"({"seconds": "60"})", "bad_request"},
        {R"({"seconds": null})", "bad_request"},
        {R"({})", "bad_request"},
        {R"({"seconds": -5})", "bad_request"},
        {R"({"seconds": 601})", "report_too_long"},
        {R"({"seconds": 1e300})", "report_too_long"},
        {R"({"seconds": 18446744073709551615})", "report_too_long"},
        {R"({"seconds": )" + std::string(300000, '1') + "}", "too_large"},
    };
    for (const auto& [body, code] : bodies) {
        const auto r = call("POST", "/api/heartbeat", "dave", body);
        EXPECT_GE(r.status, 400) << body.substr(0, 40);
        EXPECT_EQ(error_of(r), code) << body.substr(0, 40);
    }
    EXPECT_EQ(tdb.value<long long>("SELECT remaining_sec FROM accounts WHERE uid = 'dave'"), 14400);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports"), 0);
    // A fraction is cut to whole seconds, as the app sends them.
    EXPECT_EQ(
        body_of(call("POST", "/api/heartbeat", "dave", R"({"seconds": 60.9})"))["remainingSec"],
        14340);
}

TEST_F(ServerTest, SttTokenIsAShortLivedDeepgramKey) {
    const auto before = static_cast<double>(std::time(nullptr));
    const auto r = call("POST", "/api/stt-token", "erin");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = body_of(r);
    EXPECT_TRUE(deepgram.key_valid(b["key"].get<std::string>()));
    EXPECT_EQ(b["model"], "nova-3");
    EXPECT_NEAR(b["expiresAt"].get<double>(), before + 3600, 5);
    EXPECT_EQ(b["remainingSec"], 14400);
    EXPECT_EQ(b["plan"], "free");
    const auto sent = json::parse(deepgram.requests().back().body);
    EXPECT_EQ(deepgram.requests().back().header("Authorization"), "Token dg-admin-key");
    EXPECT_EQ(sent["time_to_live_in_seconds"], 3600);
    EXPECT_EQ(sent["scopes"], json::array({"usage:write"}));
    EXPECT_EQ(r.body.find("dg-admin-key"), std::string::npos);
}

TEST_F(ServerTest, SttTokenFailuresHaveTheirCodes) {
    deepgram.script(standin::Response::json(500, R"({"err_code":"INTERNAL","err_msg":"x"})"));
    auto r = call("POST", "/api/stt-token", "frank");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_of(r), "stt_provider_error");
    deepgram.script(standin::Response::json(200, R"({"api_key_id":"x"})"));  // no key
    EXPECT_EQ(error_of(call("POST", "/api/stt-token", "frank")), "stt_provider_error");
    config.deepgram_api_key.clear();
    start();
    r = call("POST", "/api/stt-token", "frank");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(error_of(r), "stt_not_configured");
}

TEST_F(ServerTest, TranslateSendsTheAppsPromptOverOneConnection) {
    chat.script(standin::OpenAIChatStandin::answer("  Good morning.\n"));
    const json history = json::array({json::array({"안녕", "Hi"})});
    const auto r =
        call("POST", "/api/translate", "gina",
             json{{"text", "좋은 아침"}, {"source", "ko"}, {"target", "en"}, {"history", history}}
                 .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (json{{"translation", "Good morning."}}));
    const auto sent = chat.bodies().back();
    EXPECT_EQ(sent.dump(),
              nlohmann::ordered_json::parse(
                  chat_request_body("gpt-4.1-nano", "ko", "en", {{"안녕", "Hi"}}, "좋은 아침"))
                  .dump());
    EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer sk-server");
    const auto connections = provider_server.accepted_connections();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("POST", "/api/translate", "gina",
                       R"({"text":"네","source":"ko","target":"en","history":[]})")
                      .status,
                  200);
    EXPECT_EQ(provider_server.accepted_connections(), connections);
}

TEST_F(ServerTest, TranslateGivesItsProviderTheGlossaryEntriesInTheText) {
    const json glossary = json::parse(R"([{"term":"노르베일","rendering":"Norvale"},)"
                                      R"({"term":"은혜교회","rendering":"Grace Church"}])");
    const auto r = call("POST", "/api/translate", "gina",
                        json{{"text", "노르베일에 오신 것을"},
                             {"source", "ko"},
                             {"target", "en"},
                             {"history", json::array()},
                             {"glossary", glossary}}
                            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The stand-in follows the prompt's glossary lines.
    EXPECT_EQ(body_of(r), (json{{"translation", "[chat] Norvale에 오신 것을"}}));
    EXPECT_EQ(chat.bodies().back().dump(),
              nlohmann::ordered_json::parse(chat_request_body("gpt-4.1-nano", "ko", "en", {},
                                                              "노르베일에 오신 것을",
                                                              {{"노르베일", "Norvale"}}))
                  .dump());
}

TEST_F(ServerTest, TranslateBoundsAndFailures) {
    const auto big = [](std::size_t n) { return std::string(n, 'a'); };
    const auto rules = [](std::size_t n, std::size_t chars) {
        json out = json::array();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(
                {{"term", std::string(chars, 't')}, {"rendering", std::string(chars, 'r')}});
        return out;
    };
    json many = json::array();
    for (int i = 0; i < 11; ++i) many.push_back(json::array({"a", "b"}));
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"text", big(2001)}, {"source", "ko"}, {"target", "en"}, {"history", json::array()}},
         "too_large"},
        {json{{"text", "x"}, {"source", "ko"}, {"target", "en"}, {"history", many}}, "too_large"},
        {json{{"text", "x"},
              {"source", "ko"},
              {"target", "en"},
              {"history", json::array({json::array({big(3000), big(1001)})})}},
         "too_large"},
        {json{{"text", "x"}, {"source", "ko"}, {"target", "en"}, {"glossary", rules(101, 1)}},
         "too_large"},
        {json{{"text", "x"}, {"source", "ko"}, {"target", "en"}, {"glossary", rules(1, 201)}},
         "too_large"},
        {json{{"text", "x"}, {"source", "ko"}, {"target", "en"}, {"glossary", rules(50, 100)}},
         "too_large"},  // 50 × 200 code points in all
        {json{{"text", "x"}, {"source", "ko"}, {"target", "en"}, {"glossary", {{"a", "b"}}}},
         "bad_request"},
        {json{{"text", 5}, {"source", "ko"}, {"target", "en"}}, "bad_request"},
        {json{{"text", "x"},
              {"source", "ko"},
              {"target", "en"},
              {"history", json::array({json::array({"a"})})}},
         "bad_request"},
    };
    for (const auto& [body, code] : cases)
        EXPECT_EQ(error_of(call("POST", "/api/translate", "hank", body.dump())), code)
            << body.dump().substr(0, 60);
    EXPECT_TRUE(chat.requests().empty());
    chat.script(
        standin::OpenAIChatStandin::error(429, "Rate limit", "requests", "rate_limit_exceeded"));
    const auto r = call("POST", "/api/translate", "hank",
                        R"({"text":"x","source":"ko","target":"en","history":[]})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_of(r), "translate_provider_error");
}

TEST_F(ServerTest, WithoutBillingSettingsBillingIsNotConfigured) {
    for (const auto& [m, p] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/webhooks/billing"},
                                                          {"POST", "/api/checkout"},
                                                          {"POST", "/api/portal"},
                                                          {"POST", "/api/subtitle-checkout"},
                                                          {"GET", "/api/subtitle-job?id=1"},
                                                          {"POST", "/api/subtitle-translate"}}) {
        const auto r = call(m, p, "ivan", m == "POST" ? "{}" : "");
        EXPECT_EQ(error_of(r), "billing_not_configured") << p;
    }
    EXPECT_EQ(call("GET", "/api/nothing", "ivan").status, 404);
}

TEST_F(ServerTest, VersionAndHealth) {
    const auto v = call("GET", "/api/version", "");
    EXPECT_EQ(body_of(v), (json{{"version", "1.2.3"},
                                {"downloads", {{"page", "https://example.com/download"}}}}));
    EXPECT_EQ(call("GET", "/healthz", "").status, 200);
    EXPECT_EQ(call("GET", "/readyz", "").status, 200);
    api->set_ready(false);
    EXPECT_EQ(call("GET", "/readyz", "").status, 503);
    EXPECT_EQ(error_of(call("GET", "/api/me", "judy")), "database_unavailable");
}

TEST_F(ServerTest, RateLimitsPerUserAndPerAddress) {
    config.rate_per_user_per_min = 3;
    start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/api/me", "ken").status, 200);
    const auto r = call("GET", "/api/me", "ken");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(error_of(r), "rate_limited");
    EXPECT_EQ(call("GET", "/api/me", "lena").status, 200);  // another user
    config.rate_per_user_per_min = 600;
    config.rate_per_address_per_min = 2;
    start();
    call("GET", "/api/me", "m1");
    call("GET", "/api/me", "m2");
    EXPECT_EQ(error_of(call("GET", "/api/me", "m3")), "rate_limited");
    EXPECT_EQ(call("GET", "/healthz", "").status, 200);  // never limited
}

TEST_F(ServerTest, LimitsRefuseWithTheWindowsRest) {
    config.rate_per_user_per_min = 2;
    start();
    // The three calls in one window of the database's clock.
    const auto into = tdb.value<double>("SELECT (extract(epoch FROM now()) % 60)::float8");
    if (into > 57) std::this_thread::sleep_for(std::chrono::duration<double>(60.2 - into));
    call("GET", "/api/me", "olga");
    call("GET", "/api/me", "olga");
    const auto r = call("GET", "/api/me", "olga");
    ASSERT_EQ(r.status, 429);
    const int retry = std::atoi(r.headers.at("retry-after").c_str());
    const auto left = tdb.value<double>("SELECT (60 - extract(epoch FROM now()) % 60)::float8");
    EXPECT_NEAR(std::fmod(retry - left + 90, 60) - 30, 0, 2.0) << retry << " vs " << left;
    // Counted in the shared table, under the user's key.
    EXPECT_EQ(tdb.value<int>("SELECT max(used) FROM rate_windows WHERE key = 'u:olga'"), 2);
}

TEST_F(ServerTest, WhileTheDatabaseIsDownTranslationsGoOn) {
    server::Database down("host=/nonexistent/norvale-test dbname=none", 2);
    server::Api offline(config, down, verifier);
    offline.set_ready(true);
    server::HttpIn in;
    in.method = "POST";
    in.path = "/api/translate";
    in.headers["authorization"] = "Bearer " + token("pia");
    in.body = R"({"text":"네","source":"ko","target":"en","history":[]})";
    in.client_address = "127.0.0.1";
    chat.script(standin::OpenAIChatStandin::answer("Yes"));
    const auto out = offline.handle(in);
    EXPECT_EQ(out.status, 200) << out.body;
    in.path = "/api/heartbeat";
    in.body = R"({"seconds": 60})";
    EXPECT_EQ(offline.handle(in).body, R"({"error":"database_unavailable"})");
}

TEST_F(ServerTest, TheAppsClientSpeaksToIt) {
    User user;
    user.uid = "nina";
    user.id_token = token("nina");
    user.expires_at = static_cast<double>(std::time(nullptr)) + 3000;
    ApiClient client(user, url() + "/");
    EXPECT_EQ(client.me()["remainingSec"], 14400);
    EXPECT_EQ(client.heartbeat(60.9)["remainingSec"], 14340);
    EXPECT_FALSE(client.stt_token()["key"].get<std::string>().empty());
    chat.script(standin::OpenAIChatStandin::answer(" Hello "));
    EXPECT_EQ(client.translate("안녕", "ko", "en", {}), "Hello");
    EXPECT_EQ(check_update("1.0.0", url())->version, "1.2.3");
    try {
        client.checkout_url();
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_TRUE(e.is("billing_not_configured")) << e.what();
    }
}

}  // namespace
}  // namespace norvale::test
