#include "server/providers.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace norvale::server {
namespace {

using json = nlohmann::json;
constexpr auto PROVIDER_TIMEOUT = std::chrono::seconds(15);

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Deepgram's error text: err_code/err_msg, or category/message.
std::string deepgram_failure(const net::HttpResponse& r) {
    std::string out = "Deepgram status " + std::to_string(r.status);
    const auto doc = json::parse(r.body, nullptr, false);
    if (doc.is_object())
        for (const char* k : {"err_code", "err_msg", "category", "message"})
            if (doc.contains(k) && doc[k].is_string()) out += " " + doc[k].get<std::string>();
    return out;
}

double now_seconds() {
    using namespace std::chrono;
    return std::floor(duration<double>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

DeepgramKeys::DeepgramKeys(const ServerConfig& config)
    : config_(config), project_id_(config.deepgram_project_id) {}

std::string DeepgramKeys::project_id() {
    {
        std::lock_guard lock(mutex_);
        if (!project_id_.empty()) return project_id_;
    }
    net::HttpRequest request;
    request.url = config_.deepgram_url + "/v1/projects";
    request.headers = {{"Authorization", "Token " + config_.deepgram_api_key}};
    request.timeout = PROVIDER_TIMEOUT;
    const auto r = http_.perform(request);
    if (r.status != 200) throw ProviderError(deepgram_failure(r));
    const auto doc = json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_array() ||
        doc["projects"].empty() || !doc["projects"][0].is_object() ||
        !doc["projects"][0].contains("project_id") || !doc["projects"][0]["project_id"].is_string())
        throw ProviderError("Deepgram: no project for the server's key");
    std::lock_guard lock(mutex_);
    project_id_ = doc["projects"][0]["project_id"].get<std::string>();
    return project_id_;
}

SttKey DeepgramKeys::create(const std::string& uid) {
    try {
        net::HttpRequest request;
        request.method = "POST";
        request.url =
            config_.deepgram_url + "/v1/projects/" + net::percent_encode(project_id()) + "/keys";
        request.headers = {{"Authorization", "Token " + config_.deepgram_api_key},
                           {"Content-Type", "application/json"}};
        request.body = json{{"comment", "norvale " + uid},
                            {"scopes", {"usage:write"}},
                            {"time_to_live_in_seconds", config_.stt_key_lifetime_sec}}
                           .dump();
        request.timeout = PROVIDER_TIMEOUT;
        const double issued = now_seconds();
        const auto r = http_.perform(request);
        if (r.status != 200) throw ProviderError(deepgram_failure(r));
        const auto doc = json::parse(r.body, nullptr, false);
        if (!doc.is_object() || !doc.contains("key") || !doc["key"].is_string() ||
            doc["key"].get_ref<const std::string&>().empty())
            throw ProviderError("Deepgram: the answer has no key");
        return {doc["key"].get<std::string>(), issued + config_.stt_key_lifetime_sec};
    } catch (const net::HttpError& e) {
        throw ProviderError(std::string("Deepgram: ") + e.what());
    }
}

ChatTranslator::ChatTranslator(const ServerConfig& config) : config_(config) {}

std::string ChatTranslator::translate(const std::string& text, const std::string& source,
                                      const std::string& target, const ChatHistory& history,
                                      const TermRules& glossary) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = config_.openai_url + "/v1/chat/completions";
    request.headers = {{"Authorization", "Bearer " + config_.openai_api_key},
                       {"Content-Type", "application/json"}};
    request.body =
        chat_request_body(config_.translate_model, source, target, history, text, glossary);
    request.timeout = std::chrono::seconds(30);
    request.max_body = 1024 * 1024;
    try {
        const auto r = http_.perform(request);
        if (r.status != 200) throw ProviderError(chat_failure(r.status, r.body));
        return trimmed(chat_first_content(r.body));
    } catch (const net::HttpError& e) {
        throw ProviderError(std::string("OpenAI: ") + e.what());
    } catch (const ProviderError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw ProviderError(e.what());
    }
}

namespace {

// Stripe's error object: {"error": {"type", "code", "message"}}.
std::string payment_failure(const net::HttpResponse& r) {
    std::string out = "Stripe status " + std::to_string(r.status);
    const auto doc = json::parse(r.body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object())
        for (const char* k : {"type", "code", "message"})
            if (doc["error"].contains(k) && doc["error"][k].is_string())
                out += " " + doc["error"][k].get<std::string>();
    return out;
}

}  // namespace

PaymentProvider::PaymentProvider(const ServerConfig& config) : config_(config) {}

std::string PaymentProvider::post(const std::string& path, const net::Fields& form,
                                  const std::string& member, const std::string& idempotency_key) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = config_.stripe_api_url + path;
    request.headers = {{"Authorization", "Bearer " + config_.stripe_secret_key},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
    request.body = net::url_encode(form);
    request.timeout = PROVIDER_TIMEOUT;
    request.max_body = 1024 * 1024;
    try {
        const auto r = http_.perform(request);
        if (r.status != 200) throw ProviderError(payment_failure(r));
        const auto doc = json::parse(r.body, nullptr, false);
        if (!doc.is_object() || !doc.contains(member) || !doc[member].is_string() ||
            doc[member].get_ref<const std::string&>().empty())
            throw ProviderError("Stripe: the answer of " + path + " has no " + member);
        return doc[member].get<std::string>();
    } catch (const net::HttpError& e) {
        throw ProviderError(std::string("Stripe: ") + e.what());
    }
}

std::string PaymentProvider::create_customer(const std::string& uid, const std::string& email) {
    net::Fields form{{"metadata[uid]", uid}};
    if (!email.empty()) form.emplace_back("email", email);
    // The same key for the same account: a retried request makes no second customer.
    return post("/v1/customers", form, "id", "norvale-customer-" + uid);
}

std::string PaymentProvider::subscription_checkout(const std::string& customer,
                                                   const std::string& uid) {
    return post("/v1/checkout/sessions",
                {{"mode", "subscription"},
                 {"customer", customer},
                 {"client_reference_id", uid},
                 {"line_items[0][price]", config_.stripe_price_id},
                 {"line_items[0][quantity]", "1"},
                 {"success_url", config_.billing_return_url},
                 {"cancel_url", config_.billing_return_url},
                 {"metadata[uid]", uid},
                 {"subscription_data[metadata][uid]", uid}},
                "url");
}

std::string PaymentProvider::payment_checkout(const std::string& uid, const std::string& job_id,
                                              long long unit_amount_cents, long long quantity,
                                              const std::string& description) {
    return post("/v1/checkout/sessions",
                {{"mode", "payment"},
                 {"client_reference_id", uid},
                 {"line_items[0][price_data][currency]", "usd"},
                 {"line_items[0][price_data][unit_amount]", std::to_string(unit_amount_cents)},
                 {"line_items[0][price_data][product_data][name]", description},
                 {"line_items[0][quantity]", std::to_string(quantity)},
                 {"success_url", config_.billing_return_url},
                 {"cancel_url", config_.billing_return_url},
                 {"metadata[uid]", uid},
                 {"metadata[job_id]", job_id}},
                "url");
}

std::string PaymentProvider::portal(const std::string& customer) {
    return post("/v1/billing_portal/sessions",
                {{"customer", customer}, {"return_url", config_.billing_return_url}}, "url");
}

}  // namespace norvale::server
