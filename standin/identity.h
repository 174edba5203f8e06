#pragma once
// Stand-ins of the identity service (account calls and the token endpoint,
// under the paths the emulator convention uses) and of Google's OAuth
// endpoints, with accounts in memory and per-test scripting.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "standin/server.h"

namespace norvale::standin {

// Form or query text to fields ("a=1&b=x+y").
Fields parse_form(std::string_view text);

// `bytes` random bytes as lower-case hex (ids and tokens of the stand-ins).
std::string random_id(std::size_t bytes);

class IdentityStandin {
  public:
    // Serves on `server` (plain HTTP, as the emulator convention expects).
    IdentityStandin(Server& server, std::string api_key = "test-web-api-key");

    // FIREBASE_AUTH_EMULATOR_HOST for the client: "127.0.0.1:PORT".
    std::string emulator_host() const;
    const std::string& api_key() const { return api_key_; }

    void add_account(const std::string& email, const std::string& password);
    // Signing in with an unknown e-mail creates the account (for trying the app
    // without a cloud: any e-mail and password work).
    void set_open_sign_in(bool open);
    void disable_account(const std::string& email);
    bool has_account(const std::string& email) const;
    void set_id_token_lifetime(std::chrono::seconds lifetime);
    // Rejects every refresh token issued so far.
    void revoke_refresh_tokens();
    // The account behind an ID token this stand-in issued; nothing when the
    // token is unknown, expired or its account gone (how a backend checks a bearer).
    struct TokenOwner {
        std::string uid, email;
    };
    std::optional<TokenOwner> verify_id_token(const std::string& id_token) const;
    // E-mail addresses that a reset mail was sent to, in order.
    std::vector<std::string> reset_mails() const;
    // A fresh refresh token for an existing account (a saved sign-in of an earlier run).
    std::string issue_refresh_token(const std::string& email);

    // The next `count` calls of `op` ("signUp", "signInWithPassword",
    // "sendOobCode", "lookup", "delete", "signInWithIdp" or "token") answer
    // `response` instead (its delay and drop apply too).
    void script(const std::string& op, Response response, int count = 1);
    // Delays the next `count` calls of `op` and then answers them normally.
    void delay(const std::string& op, std::chrono::milliseconds delay, int count = 1);
    // The service's error shape for `message` ("CODE" or "CODE : detail").
    static Response error(const std::string& message, int status = 400);

    // signInWithIdp asks this for the e-mail behind a Google ID token.
    void set_google_verifier(std::function<std::optional<std::string>(const std::string&)> verify);

  private:
    struct Account {
        std::string uid, email, password;
        bool disabled = false;
    };
    struct Token {
        std::string uid;
        std::chrono::steady_clock::time_point expires;
    };
    struct Scripted {
        std::optional<Response> response;
        std::chrono::milliseconds delay{0};
        int count = 0;
    };

    Response handle(const std::string& op, const Request& request);
    Response dispatch(const std::string& op, const Request& request);
    Response session_answer(const Account& account, bool token_endpoint);
    Account* by_email(const std::string& email);
    Account* by_uid(const std::string& uid);
    Account* by_id_token(const std::string& token, std::string* failure);

    Server& server_;
    std::string api_key_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;  // by uid
    std::map<std::string, Token> id_tokens_;
    std::map<std::string, std::string> refresh_tokens_;  // token -> uid
    std::map<std::string, Scripted> scripted_;
    std::vector<std::string> reset_mails_;
    std::chrono::seconds lifetime_{3600};
    bool open_sign_in_ = false;
    std::function<std::optional<std::string>(const std::string&)> google_verifier_;
    RouteGuard routes_;  // last: ends first
};

class GoogleStandin {
  public:
    // Serves the authorization and token endpoints on `server` (TLS).
    GoogleStandin(Server& server, std::string client_id = "test-client.apps.googleusercontent.com",
                  std::string client_secret = "test-client-secret");

    // GOOGLE_OAUTH_BASE_URL for the client.
    std::string base_url() const;
    const std::string& client_id() const { return client_id_; }

    // What the next authorization redirect carries.
    enum class Outcome { code, access_denied, wrong_state, no_state };
    void set_outcome(Outcome outcome);
    // The Google account that "signs in" in the browser.
    void set_account_email(const std::string& email);
    // The e-mail behind an ID token this stand-in issued (for the identity stand-in).
    std::optional<std::string> verify_id_token(const std::string& id_token) const;
    // Answers the next token request with `response`.
    void script_token(Response response);

  private:
    Response authorize(const Request& request);
    Response token(const Request& request);

    struct Grant {
        std::string challenge, redirect_uri;
    };

    Server& server_;
    std::string client_id_, client_secret_;
    mutable std::mutex mutex_;
    Outcome outcome_ = Outcome::code;
    std::string email_ = "google.user@example.com";
    std::map<std::string, Grant> codes_;
    std::map<std::string, std::string> id_tokens_;  // token -> email
    std::optional<Response> scripted_token_;
    RouteGuard routes_;  // last: ends first
};

}  // namespace norvale::standin
