#pragma once
// Client of the product's backend: every endpoint with a bearer ID token that
// refreshes itself, the backend's error codes as messages, and the update check.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/auth.h"
#include "app/terms.h"

namespace norvale {

// Why a backend call failed.
enum class ApiFailure {
    service,         // an error answer: code is its `error` member, else the status
    connection,      // no answer: code is the transport's description
    not_configured,  // the deployment gives no SERVER_URL
    insecure_url,    // a base URL that would send tokens in the clear: code is the URL
    missing_url,     // a 200 answer without the page's `url`
    missing_key,     // a 200 answer without the recognizer's `key`
};

// Failure of a backend call: its kind and the service's code (or the detail the
// kind names). The text a user reads is chosen from these where it is shown
// (failure_text); what() is a diagnostic for logs and traces.
class ApiError : public std::runtime_error {
  public:
    explicit ApiError(ApiFailure kind, std::string code = {}, bool certificate_refused = false);
    ApiFailure kind() const { return kind_; }
    const std::string& code() const { return code_; }
    // The service's answer carried `code` (e.g. "quota_exceeded").
    bool is(std::string_view service_code) const {
        return kind_ == ApiFailure::service && code_ == service_code;
    }
    // A connection failure whose peer certificate failed the check.
    bool certificate_refused() const { return certificate_refused_; }

  private:
    ApiFailure kind_;
    std::string code_;
    bool certificate_refused_;
};

// Backend error codes and their texts (Korean whatever the UI language).
const std::map<std::string_view, std::string_view>& API_ERROR_MESSAGES();

// The answer step of ApiClient::call: the body as a JSON object (one that is
// not JSON, or not an object, counts as empty); any status but 200 throws
// ApiError with the answer's `error` code, else (none, or empty) the status.
nlohmann::json parse_api_answer(long status, const std::string& body);

// The backend's base URL: a deployment value (see deployment_value); empty
// when the deployment gives none.
std::string SERVER_URL();

// Whether a base URL would carry ID tokens in the clear: plain http:// to
// anything but a loopback address (127.0.0.0/8, ::1, localhost).
bool insecure_server_url(const std::string& base_url);

// A fresh Idempotency-Key: 128 random bits in hex.
std::string new_idempotency_key();

// One (source text, translation) pair of translation context.
using TranslationPair = std::pair<std::string, std::string>;

// Safe to call from several threads at once: the expiry check and the refresh
// of `user` are serialised, and overlapping calls share one refresh.
class ApiClient {
  public:
    // No network work. Trailing "/" of base_url are removed.
    explicit ApiClient(User user, std::string base_url = SERVER_URL());
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // method "GET" or "POST"; path begins with "/" and may carry a query.
    // Returns the answer object; throws ApiError, or the identity failure of a
    // failed token refresh unchanged.
    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::optional<nlohmann::json>& body = std::nullopt,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    nlohmann::json me();
    nlohmann::json stt_token();
    std::string checkout_url();
    std::string portal_url();
    // Sends the whole part with the Idempotency-Key header `key` (a fresh one
    // when empty): a report sent again with the same key is counted once.
    nlohmann::json heartbeat(double seconds, const std::string& key = {});
    // The trimmed translation; empty when the answer has none. The glossary's
    // rules go as `glossary` when there are any.
    std::string translate(const std::string& text, const std::string& source,
                          const std::string& target, const std::vector<TranslationPair>& history,
                          const TermRules& glossary = {});

    User user() const;  // a copy of the current (possibly refreshed) user
    const std::string& base() const { return base_; }

  private:
    std::string bearer();
    nlohmann::json send(const std::string& method, const std::string& path,
                        const std::optional<nlohmann::json>& body,
                        std::chrono::milliseconds timeout,
                        std::vector<std::pair<std::string, std::string>> extra_headers);

    struct State;
    std::unique_ptr<State> state_;
    std::string base_;
};

struct UpdateInfo {
    std::string version;
    std::string url;
};

// The newer version announced at <base>/api/version, or nothing (never fails).
std::optional<UpdateInfo> check_update(const std::string& current_version,
                                       const std::string& base_url = SERVER_URL());

// The reading step of check_update: the newer version an answer body announces,
// or nothing (never fails).
std::optional<UpdateInfo> read_update_answer(const std::string& body,
                                             const std::string& current_version);

// Version tuple comparison: digits-only parts of the text split at ".".
bool version_newer(const std::string& latest, const std::string& current);

}  // namespace norvale
