#include "server/billing.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "server/log.h"
#include "server/webhook_signature.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

HttpOut provider_failed(const std::string& uid, const ProviderError& e) {
    log_event("warn", "billing_provider_error", {{"uid", uid}, {"detail", e.what()}});
    return error_answer(502, "billing_provider_error");
}

}  // namespace

Billing::Billing(const ServerConfig& config, Database& db, AccountStore& accounts)
    : config_(config), accounts_(accounts), store_(db, config), provider_(config) {}

std::string Billing::customer_for(const VerifiedUser& user) {
    if (auto known = store_.customer(user.uid)) return *known;
    return store_.keep_customer(user.uid, provider_.create_customer(user.uid, user.email));
}

HttpOut Billing::checkout(const VerifiedUser& user) {
    if (!configured()) return error_answer(503, "billing_not_configured");
    if (accounts_.quota(user.uid, user.email).plan == Plan::paid)
        return error_answer(409, "already_subscribed");
    try {
        const auto url = provider_.subscription_checkout(customer_for(user), user.uid);
        return json_answer(200, ojson{{"url", url}}.dump());
    } catch (const ProviderError& e) {
        return provider_failed(user.uid, e);
    }
}

HttpOut Billing::portal(const VerifiedUser& user) {
    if (!configured()) return error_answer(503, "billing_not_configured");
    const auto customer = store_.customer(user.uid);
    if (!customer || !store_.has_subscription(user.uid)) return error_answer(404, "no_customer");
    try {
        return json_answer(200, ojson{{"url", provider_.portal(*customer)}}.dump());
    } catch (const ProviderError& e) {
        return provider_failed(user.uid, e);
    }
}

HttpOut Billing::webhook(const HttpIn& in) {
    if (!configured()) return error_answer(503, "billing_not_configured");
    const auto check = verify_webhook_signature(
        in.header("stripe-signature"), in.body, config_.stripe_webhook_secrets,
        std::chrono::seconds(config_.webhook_tolerance_sec), now_seconds());
    if (check != SignatureCheck::ok) {
        log_event("warn", "webhook_refused",
                  {{"request_id", in.request_id}, {"reason", signature_check_text(check)}});
        return error_answer(400, "invalid_signature");
    }
    const auto event = json::parse(in.body, nullptr, false);
    try {
        const auto outcome = store_.apply(event);
        log_event("info", "billing_event",
                  {{"request_id", in.request_id},
                   {"event_id", event.value("id", "")},
                   {"type", event.value("type", "")},
                   {"outcome", outcome_text(outcome)}});
        return json_answer(200, ojson{{"received", true}}.dump());
    } catch (const BadEvent& e) {
        log_event("warn", "webhook_bad_event",
                  {{"request_id", in.request_id}, {"detail", e.what()}});
        return error_answer(400, "bad_request");
    }
}

}  // namespace norvale::server
