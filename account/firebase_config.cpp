#include "account/firebase_config.h"

#include <cstdlib>

#include "app/config.h"

namespace norvale {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string emulator_prefix() {
    const auto host = env("FIREBASE_AUTH_EMULATOR_HOST");
    return host.empty() ? std::string{} : "http://" + host + "/";
}

}  // namespace

FirebaseConfig FIREBASE() {
    return {deployment_value("FIREBASE_API_KEY")};
}

std::string identity_toolkit_base() {
    const auto prefix = emulator_prefix();
    return prefix.empty() ? "https://identitytoolkit.googleapis.com"
                          : prefix + "identitytoolkit.googleapis.com";
}

std::string secure_token_url() {
    const auto prefix = emulator_prefix();
    return (prefix.empty() ? std::string("https://securetoken.googleapis.com")
                           : prefix + "securetoken.googleapis.com") +
           "/v1/token";
}

}  // namespace norvale
