#pragma once
// Sign-in with the identity service: e-mail/password accounts, ID-token refresh
// and the saved sign-in (auth.json plus the refresh token in the credential store).

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvale {

struct User {
    std::string uid;
    std::string email;
    std::string id_token;
    std::string refresh_token;
    double expires_at = 0;  // wall-clock seconds since the epoch

    // auth.json (without the token) and the refresh token in the credential store.
    void save() const;
};

// Why an identity operation (or the Google sign-in) failed.
enum class AuthFailure {
    service,            // the service refused: code is its error code
    network,            // no answer: code is the transport's description
    not_configured,     // the deployment gives no web API key
    incomplete_answer,  // a 200 answer without the user id or the tokens
    no_random,          // the secure random source failed
    google_not_configured,
    google_refused,   // the browser came back without a code: code is its error
    google_exchange,  // the token endpoint refused: code is its description
    google_timeout,
    cancelled,
};

// Failure of an identity operation: its kind and the service's code (or the
// detail the kind names). The text a user reads is chosen from these where it
// is shown (failure_text); what() is a diagnostic for logs and traces.
class AuthError : public std::runtime_error {
  public:
    explicit AuthError(AuthFailure kind, std::string code = {}, bool certificate_refused = false);
    AuthFailure kind() const { return kind_; }
    const std::string& code() const { return code_; }
    // A transport failure whose peer certificate failed the check.
    bool certificate_refused() const { return certificate_refused_; }

  private:
    AuthFailure kind_;
    std::string code_;
    bool certificate_refused_;
};

// Identity service error codes and their texts (Korean whatever the UI language).
const std::map<std::string_view, std::string_view>& ERROR_MESSAGES();

// auth.json in the application folder.
std::filesystem::path AUTH_PATH();

// The credential-store entry of the refresh token.
inline constexpr std::string_view REFRESH_TOKEN_ENTRY = "refresh_token";

// An account call (path like "/v1/accounts:signUp"). Returns the answer object;
// throws AuthError, or the JSON reader's error for a body that is not JSON (see
// read_identity_answer).
nlohmann::json post(const std::string& path, const nlohmann::json& payload,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// An identity-service answer: the JSON body for status 200, else AuthError with
// the message of the answer's error code ("CODE : detail" cut to CODE when
// `cut_detail`). A body that is not JSON throws the JSON reader's own error:
// nlohmann::json::parse_error, or out_of_range for a number beyond a double.
nlohmann::json read_identity_answer(long status, const std::string& body, bool cut_detail = true);

// The User of a token-refresh answer, with the e-mail address of the
// accounts:lookup answer that followed it.
User user_from_refresh(nlohmann::json answer, const nlohmann::json& lookup);

User user_from(const nlohmann::json& answer);

User sign_in(const std::string& email, const std::string& password);
User sign_up(const std::string& email, const std::string& password);
void send_password_reset(const std::string& email);
User refresh(const std::string& refresh_token);
std::optional<User> try_auto_login();
void sign_out();
void delete_account(const std::string& id_token);

// The exact text of auth.json for a user.
std::string auth_json_text(const User& user);

}  // namespace norvale
