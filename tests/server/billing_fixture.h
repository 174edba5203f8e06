#pragma once
// norvale-server with billing configured: signed webhook deliveries made by
// the test, events in the provider's shapes, and an account tied to a customer.

#include <ctime>

#include "server/webhook_signature.h"
#include "standin/payment.h"
#include "tests/server/server_fixture.h"

namespace norvale::test {

class BillingTest : public ServerTest {
  protected:
    static constexpr long long PAID = 6 * 3600;
    static constexpr long long FREE = 4 * 3600;

    void SetUp() override {
        config.stripe_secret_key = "sk_test_server";
        config.stripe_webhook_secrets = {"whsec_old", "whsec_new"};
        config.stripe_price_id = "price_monthly";
        config.billing_return_url = "https://example.com/return";
        config.stripe_api_url = payment.url();
        payment.add_price("price_monthly", 999);
        ServerTest::SetUp();
    }

    // The provider's deliveries go to this server from now on.
    void deliver_to_server(standin::WebhookDeliveryOptions options = {}) {
        payment.set_webhook_endpoint(url() + "/webhooks/billing", options);
    }
    // Waits until every event the provider made has been answered 200.
    bool all_delivered() {
        const auto events = payment.events();
        return payment.wait_for_deliveries([&](const auto& done) {
            std::size_t ok = 0;
            for (const auto& e : events)
                for (const auto& d : done)
                    if (d.event_id == e["id"] && d.status == 200) {
                        ++ok;
                        break;
                    }
            return ok == events.size();
        });
    }

    static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

    net::HttpResponse deliver_signed(const std::string& body, const std::string& header) const {
        net::HttpRequest r;
        r.method = "POST";
        r.url = url() + "/webhooks/billing";
        r.body = body;
        r.headers = {{"Content-Type", "application/json"}, {"Stripe-Signature", header}};
        r.timeout = std::chrono::seconds(10);
        return net::perform(r);
    }
    // Signed as the provider signs, with the newer secret.
    net::HttpResponse deliver(const nlohmann::json& event,
                              const std::string& secret = "whsec_new") const {
        const auto body = event.dump();
        const auto t = now();
        return deliver_signed(
            body, "t=" + std::to_string(t) + ",v1=" + server::webhook_signature(secret, t, body));
    }

    static nlohmann::json event(const std::string& id, const std::string& type,
                                std::int64_t created, nlohmann::json object) {
        return {{"id", id},          {"object", "event"},
                {"type", type},      {"created", created},
                {"livemode", false}, {"data", {{"object", std::move(object)}}}};
    }
    // A subscription as the current API versions show it: the period on its items.
    static nlohmann::json subscription(const std::string& id, const std::string& customer,
                                       const std::string& status, std::int64_t period_end) {
        return {{"id", id},
                {"object", "subscription"},
                {"customer", customer},
                {"status", status},
                {"items",
                 {{"object", "list"},
                  {"data", {{{"id", "si_1"}, {"current_period_end", period_end}}}}}}};
    }
    static nlohmann::json invoice(const std::string& subscription_id, const std::string& customer,
                                  std::int64_t period_start, std::int64_t period_end) {
        return {{"id", "in_" + std::to_string(period_end)},
                {"object", "invoice"},
                {"customer", customer},
                {"status", "paid"},
                {"billing_reason", "subscription_cycle"},
                {"parent",
                 {{"type", "subscription_details"},
                  {"subscription_details", {{"subscription", subscription_id}}}}},
                {"lines",
                 {{"object", "list"},
                  {"data", {{{"period", {{"start", period_start}, {"end", period_end}}}}}}}}};
    }

    // The account of `uid`, tied to the provider's customer `customer`.
    void customer_of(const std::string& uid, const std::string& customer) {
        ASSERT_EQ(call("GET", "/api/me", uid).status, 200);
        tdb.exec("UPDATE accounts SET stripe_customer = '" + customer + "' WHERE uid = '" + uid +
                 "'");
    }
    nlohmann::json me(const std::string& uid) const { return body_of(call("GET", "/api/me", uid)); }

    standin::PaymentStandin payment{provider_server, "sk_test_server", {"whsec_new"}};
};

}  // namespace norvale::test
