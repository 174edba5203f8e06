#pragma once
// Stand-in of the payment provider, written from Stripe's API reference:
// POST /v1/customers, /v1/checkout/sessions and /v1/billing_portal/sessions
// (form-encoded, "Authorization: Bearer <secret key>", the created object as
// JSON, errors as {"error": {type, code, message, param}}); a hosted checkout
// page that completes the payment when it is fetched; a portal page that can
// cancel; and webhook deliveries of the events that follow, signed as Stripe
// signs them ("Stripe-Signature: t=<time>,v1=<HMAC-SHA256 of t.body>", one v1
// per endpoint secret), retried on failure, optionally duplicated or reversed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/server.h"

namespace norvale::standin {

// How the stand-in delivers its webhook events.
struct WebhookDeliveryOptions {
    bool duplicate = false;  // every event twice
    bool reverse = false;    // the events of one payment in reverse order
    int max_attempts = 5;    // a failed delivery is retried, after 1, 2, 4... retry delays
    std::chrono::milliseconds retry_delay{200};
};

class PaymentStandin {
  public:
    // Serves on `server`, which must outlive the stand-in; only `secret_key`
    // may call the API. Deliveries are signed with each of `webhook_secrets`.
    PaymentStandin(Server& server, std::string secret_key,
                   std::vector<std::string> webhook_secrets = {"whsec_standin"});
    ~PaymentStandin();  // stops delivering
    PaymentStandin(const PaymentStandin&) = delete;
    PaymentStandin& operator=(const PaymentStandin&) = delete;

    // The API base (STRIPE_API_URL of the server).
    std::string url() const;
    // A recurring monthly price that subscription checkouts may name.
    void add_price(const std::string& id, long long unit_amount_cents);

    // Events are delivered to `endpoint` from now on (those made before too).
    void set_webhook_endpoint(std::string endpoint, WebhookDeliveryOptions options = {});

    struct Delivery {
        std::string event_id;
        std::string type;
        long status = 0;  // 0: no answer
        int attempt = 1;
    };
    std::vector<Delivery> deliveries() const;
    // Waits until `done` holds for the deliveries so far.
    bool wait_for_deliveries(const std::function<bool(const std::vector<Delivery>&)>& done,
                             std::chrono::milliseconds timeout = 10s) const;
    // Every event made so far, in order.
    std::vector<nlohmann::json> events() const;

    // A checkout session as the API shows it.
    std::optional<nlohmann::json> session(const std::string& id) const;
    // Completes a session's payment, as fetching its page does.
    bool pay(const std::string& session_id);
    // The next period of a subscription is paid (its invoice and update events).
    void renew(const std::string& subscription_id);
    // Ends a subscription at once, as the portal's cancel does.
    void cancel(const std::string& subscription_id);

    // The next `count` requests for `path` get `response` instead.
    void script(const std::string& path, Response response, int count = 1);
    // The requests received for `path`, in order.
    std::vector<Request> requests(const std::string& path) const;

  private:
    using Form = std::map<std::string, std::string>;
    void api(const std::string& path, std::function<Response(const Form&, const Request&)> f);
    Response create_customer(const Form& form, const Request& r);
    Response create_checkout(const Form& form);
    Response create_portal(const Form& form);
    Response checkout_page(const Request& r);
    Response portal_page(const Request& r);
    // Under mutex_: makes the event and queues its delivery.
    void emit_locked(std::vector<std::pair<std::string, nlohmann::json>> events);
    bool pay_locked(const std::string& session_id);
    void cancel_locked(const std::string& subscription_id);
    void deliver_loop();

    struct Pending {
        std::string body, event_id, type;
        int attempt = 1;
        std::chrono::steady_clock::time_point due;
    };

    Server& server_;
    std::string secret_key_;
    std::vector<std::string> webhook_secrets_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, long long> prices_;
    std::map<std::string, nlohmann::json> customers_;   // by id
    std::map<std::string, std::string> customer_keys_;  // idempotency key -> customer id
    std::map<std::string, nlohmann::json> sessions_;    // checkout sessions by id
    std::map<std::string, nlohmann::json> subscriptions_;
    std::map<std::string, std::string> portals_;  // portal session -> customer
    std::map<std::string, std::pair<Response, int>> scripted_;
    std::vector<nlohmann::json> events_;
    std::deque<Pending> queue_;
    std::vector<Delivery> deliveries_;
    std::string endpoint_;
    WebhookDeliveryOptions options_;
    bool stopping_ = false;
    std::thread deliverer_;
};

}  // namespace norvale::standin
