#pragma once
// Google sign-in in the browser: authorization code with PKCE through a
// one-shot loopback redirect, then the identity service's signInWithIdp.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "account/auth.h"

namespace norvale {

struct GoogleClient {
    std::string client_id;
    std::string client_secret;  // may be empty: then sent as empty text
};

// GOOGLE_OAUTH_CLIENT_ID / GOOGLE_OAUTH_CLIENT_SECRET (see deployment_value).
GoogleClient google_client();

// Blocks for the whole sign-in; returns the saved User or throws AuthError.
// `on_url` receives the authorization URL just before the browser opens.
User google_sign_in(std::chrono::milliseconds timeout = std::chrono::seconds(180),
                    const std::function<void(const std::string&)>& on_url = {});

// Releases the wait of the latest attempt (which then fails as cancelled).
// Any thread; returns at once.
void cancel_google_sign_in();

// Google's endpoints: the published hosts, or GOOGLE_OAUTH_BASE_URL for both.
std::string google_auth_endpoint();
std::string google_token_endpoint();

// What one request to the loopback redirect carried: the code when its state
// is `state`, else the error the browser brought ("invalid_response" when none).
// `ours`: the request is the redirect of this attempt (path "/", its state);
// any other request, from another local program for one, leaves the wait running.
struct RedirectAnswer {
    std::optional<std::string> code;
    std::string error;
    bool ours = false;
};
RedirectAnswer read_redirect(const std::string& target, const std::string& state);

// The Google ID token of the token endpoint's answer; throws AuthError, or
// the JSON reader's error for a body that is not JSON (see read_identity_answer).
std::string google_id_token_of(long status, const std::string& body);

// PKCE and state values, base64url without padding.
std::string make_code_verifier();                            // 48 random bytes -> 64 characters
std::string code_challenge_of(const std::string& verifier);  // SHA-256 -> 43 characters
std::string make_state();                                    // 16 random bytes -> 22 characters

}  // namespace norvale
