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

// Failure of an identity operation; the message is finished and user-readable.
class AuthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Identity service error codes and their messages.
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
