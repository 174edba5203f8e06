// What the backend sells and hands out, through the client against the
// backend stand-in: subscription pages, subtitle jobs, recognizer keys that
// the Deepgram stand-in honours, and the update check.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "net/https.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "standin/deepgram.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loop_runner.h"

using namespace norvale;
using nlohmann::json;
using standin::BackendStandin;

namespace {

// The HTTP status of a recognizer upgrade with `key` (101: accepted).
boost::asio::awaitable<int> upgrade_status(std::string url, std::string key) {
    int status = 101;
    try {
        net::Fields headers{{"Authorization", "Token " + key}};
        auto target = url + "/v1/listen?encoding=linear16&sample_rate=16000";
        auto ws = co_await net::WebSocket::connect(std::move(target), std::move(headers));
        co_await ws.close();
    } catch (const net::HandshakeRejected& e) {
        status = e.status;
    }
    co_return status;
}

// What a browser does with a payment link.
long open_in_browser(const std::string& url) {
    return net::get(url).status;
}

class ApiServicesTest : public test::BackendTest {};

TEST_F(ApiServicesTest, CheckoutPageTurnsThePlanPaidAndOpensThePortal) {
    auto api = client(user);
    EXPECT_TRUE(test::api_error([&] { api->portal_url(); })->is("no_customer"));
    const auto checkout = api->checkout_url();
    EXPECT_EQ(checkout.rfind(backend.url() + "/pay/checkout?", 0), 0u);
    EXPECT_EQ(api->me().at("plan"), "free");

    EXPECT_EQ(open_in_browser(checkout), 200);
    const auto me = api->me();
    EXPECT_EQ(me.at("plan"), "paid");
    EXPECT_EQ(me.at("allowanceSec"), BackendStandin::PAID_ALLOWANCE_SEC);
    EXPECT_TRUE(test::api_error([&] { api->checkout_url(); })->is("already_subscribed"));
    const auto portal = api->portal_url();
    EXPECT_EQ(open_in_browser(portal), 200);
    EXPECT_EQ(open_in_browser(backend.url() + "/pay/checkout?session=forged"), 404);
}

TEST_F(ApiServicesTest, SubtitleJobIsPaidThroughItsPageAndTranslatesBatches) {
    auto api = client(user);
    const auto checkout = api->call("POST", "/api/subtitle-checkout",
                                    json{{"minutes", 3}, {"languages", {"en", "ja"}}});
    const auto job_id = checkout.at("jobId").get<std::string>();
    EXPECT_EQ(backend.job(job_id)->minutes, 3);
    const auto poll = "/api/subtitle-job?id=" + net::percent_encode(job_id);
    EXPECT_EQ(api->call("GET", poll), (json{{"paid", false}}));

    json lines = json::object();
    for (int i = 41; i <= 80; ++i) lines[std::to_string(i)] = "line " + std::to_string(i);
    const json batch = {{"jobId", job_id}, {"lang", "ja"}, {"source", "ko"}, {"lines", lines}};
    EXPECT_EQ(test::api_failure([&] { api->call("POST", "/api/subtitle-translate", batch); }),
              "서버 오류: payment_required");

    EXPECT_EQ(open_in_browser(checkout.at("url")), 200);
    EXPECT_EQ(api->call("GET", poll), (json{{"paid", true}}));
    backend.omit_subtitle_line("47");
    const auto answer =
        api->call("POST", "/api/subtitle-translate", batch, std::chrono::seconds(180));
    EXPECT_EQ(answer.at("lines").size(), 39u);
    EXPECT_EQ(answer.at("lines").at("41"), "[ja] line 41");
    EXPECT_FALSE(answer.at("lines").contains("47"));

    auto too_many = batch;
    too_many["lines"]["81"] = "one more";
    EXPECT_EQ(test::api_failure([&] { api->call("POST", "/api/subtitle-translate", too_many); }),
              "서버 오류: bad_request");
    auto unpaid_language = batch;
    unpaid_language["lang"] = "fr";
    EXPECT_EQ(
        test::api_failure([&] { api->call("POST", "/api/subtitle-translate", unpaid_language); }),
        "서버 오류: language_not_paid");
    // Another user's job is nobody else's business.
    EXPECT_EQ(test::api_failure([&] { client(sign_in_user())->call("GET", poll); }),
              "서버 오류: job_not_found");
}

TEST_F(ApiServicesTest, DeepgramStandinHonoursIssuedKeysUntilTheirExpiry) {
    standin::DeepgramStandin deepgram(server);
    deepgram.accept_keys([this](const std::string& k) { return backend.key_valid(k); });
    net::LoopThread loop("caption-pipeline");
    auto status_for = [&](const std::string& key) {
        return test::run_on(loop, upgrade_status(deepgram.url(), key));
    };
    auto api = client(user);
    const auto fresh = api->stt_token();
    EXPECT_EQ(status_for(fresh.at("key")), 101);
    EXPECT_GT(fresh.at("expiresAt").get<double>(), 0.0);
    backend.set_key_lifetime(std::chrono::seconds(0));  // expired the moment it is issued
    EXPECT_EQ(status_for(api->stt_token().at("key")), 401);
    EXPECT_EQ(status_for("dgtmp_never-issued"), 401);
}

TEST_F(ApiServicesTest, UpdateCheckFollowsTheVersionRule) {
    struct Case {
        const char* version;
        bool update;
    };
    const Case cases[] = {{"1.0.1", true}, {"1.0.0.1", true}, {"2.0-rc1", true}, {"1.0.0", false},
                          {"1.0", false},  {"v2.0", false},   {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        backend.set_latest_version(c.version, "https://example.com/download");
        const auto found = check_update("1.0.0", backend.url() + "/");
        ASSERT_EQ(found.has_value(), c.update);
        if (found) {
            EXPECT_EQ(found->version, c.version);
            EXPECT_EQ(found->url, "https://example.com/download");
        }
    }
    EXPECT_TRUE(backend.requests("/api/version").at(0).header("Authorization") == std::nullopt);

    // Any status counts when the body is a JSON object.
    backend.script("/api/version", standin::Response::json(404, R"({"version":"3.1"})"));
    const auto from_404 = check_update("1.0.0", backend.url());
    ASSERT_TRUE(from_404);
    EXPECT_EQ(from_404->version, "3.1");
    EXPECT_EQ(from_404->url, "");

    for (const auto& odd :
         {BackendStandin::html(200), standin::Response::json(200, R"({"version":2})"),
          standin::Response::json(200, R"({"version":"9","downloads":[1]})")}) {
        backend.script("/api/version", odd);
        EXPECT_EQ(check_update("1.0.0", backend.url()), std::nullopt);
    }
    standin::Response drop;
    drop.drop = true;
    backend.script("/api/version", drop);
    EXPECT_EQ(check_update("1.0.0", backend.url()), std::nullopt);
}

}  // namespace
