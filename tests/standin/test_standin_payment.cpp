// The payment provider's stand-in as a client of Stripe's API sees it: its
// errors, and webhook deliveries that a Stripe-Signature check accepts, retried
// until answered.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>

#include "net/https.h"
#include "server/webhook_signature.h"
#include "standin/payment.h"

namespace norvale::standin {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

net::HttpResponse post(const std::string& url, const net::Fields& form,
                       const std::string& key = "sk_test_1") {
    return net::post_form(url, form, {{"Authorization", "Bearer " + key}});
}

TEST(PaymentStandin, RefusesAsTheApiDoes) {
    Server server;
    PaymentStandin payment(server, "sk_test_1");
    payment.add_price("price_m", 999);
    const auto sessions = payment.url() + "/v1/checkout/sessions";
    const net::Fields good{{"mode", "subscription"},
                           {"success_url", "https://example.com/ok"},
                           {"line_items[0][price]", "price_m"},
                           {"line_items[0][quantity]", "1"}};
    struct Case {
        const char* name;
        net::Fields form;
        std::string key;
        long status;
        const char* code;
    };
    auto without = [&](const std::string& name) {
        net::Fields f;
        for (const auto& kv : good)
            if (kv.first != name) f.push_back(kv);
        return f;
    };
    auto with = [&](const std::string& name, const std::string& value) {
        auto f = without(name);
        f.emplace_back(name, value);
        return f;
    };
    const std::vector<Case> cases = {
        {"another key", good, "sk_test_2", 401, ""},
        {"no mode", without("mode"), "sk_test_1", 400, "parameter_missing"},
        {"no success_url", without("success_url"), "sk_test_1", 400, "parameter_missing"},
        {"unknown price", with("line_items[0][price]", "price_x"), "sk_test_1", 400,
         "resource_missing"},
        {"unknown customer", with("customer", "cus_x"), "sk_test_1", 400, "resource_missing"},
    };
    for (const auto& c : cases) {
        const auto r = post(sessions, c.form, c.key);
        EXPECT_EQ(r.status, c.status) << c.name;
        const auto body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.contains("error")) << c.name;
        EXPECT_EQ(body["error"].value("code", ""), c.code) << c.name;
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.name;
    }
    const auto r = post(sessions, good);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto s = json::parse(r.body);
    EXPECT_EQ(s["object"], "checkout.session");
    EXPECT_EQ(s["status"], "open");
    EXPECT_EQ(s["amount_total"], 999);
    EXPECT_EQ(net::get(s["url"].get<std::string>()).status, 200);
    EXPECT_EQ(payment.session(s["id"])->at("payment_status"), "paid");
}

TEST(PaymentStandin, DeliveriesAreSignedWithEverySecretAndRetried) {
    Server endpoint(Server::Mode::plain);
    std::atomic<int> calls{0};
    endpoint.route("POST", "/hook",
                   [&](const Request&) { return Response::json(++calls <= 2 ? 500 : 200, "{}"); });
    Server server;
    PaymentStandin payment(server, "sk_test_1", {"whsec_a", "whsec_b"});
    payment.set_webhook_endpoint(endpoint.http_url() + "/hook", {.retry_delay = 20ms});
    const auto created = json::parse(post(payment.url() + "/v1/checkout/sessions",
                                          {{"mode", "payment"},
                                           {"success_url", "https://example.com/ok"},
                                           {"line_items[0][price_data][currency]", "usd"},
                                           {"line_items[0][price_data][unit_amount]", "50"},
                                           {"line_items[0][price_data][product_data][name]", "x"},
                                           {"line_items[0][quantity]", "3"},
                                           {"metadata[job_id]", "j1"}})
                                         .body);
    ASSERT_TRUE(payment.pay(created["id"]));
    ASSERT_TRUE(payment.wait_for_deliveries(
        [](const auto& d) { return !d.empty() && d.back().status == 200; }));
    const auto done = payment.deliveries();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].status, 500);
    EXPECT_EQ(done[2].attempt, 3);
    for (const auto& r : endpoint.requests()) {
        const auto header = r.header("Stripe-Signature").value_or("");
        for (const auto& secret : {"whsec_a", "whsec_b"})
            EXPECT_EQ(server::verify_webhook_signature(header, r.body, {secret}, 300s,
                                                       std::time(nullptr)),
                      server::SignatureCheck::ok)
                << header;
        const auto event = json::parse(r.body);
        EXPECT_EQ(event["type"], "checkout.session.completed");
        EXPECT_EQ(event["data"]["object"]["amount_total"], 150);
        EXPECT_EQ(event["data"]["object"]["metadata"]["job_id"], "j1");
    }
}

}  // namespace
}  // namespace norvale::standin
