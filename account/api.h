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

namespace norvale {

// Failure of a backend call; the message is finished and user-readable.
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Backend error codes and their messages (Korean whatever the UI language).
const std::map<std::string_view, std::string_view>& API_ERROR_MESSAGES();

// The answer step of ApiClient::call: the body as a JSON object (one that is
// not JSON, or not an object, counts as empty); any status but 200 throws
// ApiError with the message of the answer's `error` code, else of the status.
nlohmann::json parse_api_answer(long status, const std::string& body);

// The backend's base URL: a deployment value (see deployment_value); empty
// when the deployment gives none.
std::string SERVER_URL();

// The refusal of a base URL that would carry ID tokens in the clear: plain
// http:// to anything but a loopback address (127.0.0.0/8, ::1, localhost).
// nullopt when the URL may be used.
std::optional<std::string> insecure_server_url(const std::string& base_url);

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
    // Sends the whole part, with a fresh Idempotency-Key header so that a
    // report the transport repeats is counted once.
    nlohmann::json heartbeat(double seconds);
    // The trimmed translation; empty when the answer has none.
    std::string translate(const std::string& text, const std::string& source,
                          const std::string& target, const std::vector<TranslationPair>& history);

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
