#pragma once
// Where the identity service lives and the deployment's web API key.

#include <string>

namespace norvale {

// The identity service's configuration record of a deployment. Only the web
// API key is read; it has no built-in value.
struct FirebaseConfig {
    std::string apiKey;
};

// The deployment's values: FIREBASE_API_KEY (see deployment_value).
FirebaseConfig FIREBASE();

// Base of the account calls (a path like "/v1/accounts:signUp" follows) and the
// token endpoint. With FIREBASE_AUTH_EMULATOR_HOST (host:port) both go to
// http://HOST:PORT/<service host>/..., as the official SDKs do for the emulator.
std::string identity_toolkit_base();
std::string secure_token_url();

}  // namespace norvale
