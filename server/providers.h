#pragma once
// The providers behind the server: short-lived Deepgram keys made with the
// server's own key through Deepgram's key-management API, and translations
// through OpenAI Chat Completions, and hosted checkout and customer-portal
// pages of the payment provider (Stripe's REST API). Blocking calls over
// kept-alive connections.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/chat_request.h"
#include "net/https.h"
#include "server/config.h"

namespace norvale::server {

// The provider failed or answered something unusable; the message is for the log.
class ProviderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SttKey {
    std::string key;
    double expires_at = 0;  // seconds since the epoch
};

class DeepgramKeys {
  public:
    explicit DeepgramKeys(const ServerConfig& config);
    bool configured() const { return !config_.deepgram_api_key.empty(); }
    // A project key that expires after the configured lifetime. Throws ProviderError.
    SttKey create(const std::string& uid);

  private:
    std::string project_id();

    const ServerConfig& config_;
    net::HttpSession http_;
    std::mutex mutex_;
    std::string project_id_;  // configured, or the first project the key sees
};

class ChatTranslator {
  public:
    explicit ChatTranslator(const ServerConfig& config);
    bool configured() const { return !config_.openai_api_key.empty(); }
    // The first choice's content, trimmed. Throws ProviderError.
    // `glossary`: the rules for this text (their terms occur in it).
    std::string translate(const std::string& text, const std::string& source,
                          const std::string& target, const ChatHistory& history,
                          const TermRules& glossary = {});

  private:
    const ServerConfig& config_;
    net::HttpSession http_;
};

// Stripe's REST API as its reference documents it: form-encoded POSTs with the
// secret key as Bearer token, the created object as JSON.
class PaymentProvider {
  public:
    explicit PaymentProvider(const ServerConfig& config);
    bool configured() const { return config_.billing_configured(); }

    // A customer for the account (POST /v1/customers), its uid in the metadata.
    std::string create_customer(const std::string& uid, const std::string& email);
    // A subscription Checkout Session for the configured price
    // (POST /v1/checkout/sessions, mode=subscription); answers its page's URL.
    std::string subscription_checkout(const std::string& customer, const std::string& uid);
    // A one-off Checkout Session (mode=payment) of `quantity` units at
    // `unit_amount_cents`, for a subtitle job; its URL.
    std::string payment_checkout(const std::string& uid, const std::string& job_id,
                                 long long unit_amount_cents, long long quantity,
                                 const std::string& description);
    // A customer-portal session (POST /v1/billing_portal/sessions); its URL.
    std::string portal(const std::string& customer);

  private:
    // The created object's member `member`. Throws ProviderError.
    std::string post(const std::string& path, const net::Fields& form, const std::string& member,
                     const std::string& idempotency_key = {});

    const ServerConfig& config_;
    net::HttpSession http_;
};

}  // namespace norvale::server
