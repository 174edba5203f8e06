#pragma once
// The backend stand-in on loopback TLS, with the identity stand-in it checks
// bearer tokens against, and a signed-in user.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/api.h"
#include "account/auth.h"
#include "account/failure_text.h"
#include "standin/backend.h"
#include "standin/identity.h"
#include "standin/server.h"
#include "tests/support/temp_dir.h"

namespace norvale::test {

// The ApiError that `call` fails with; nothing when it fails otherwise or not.
inline std::optional<ApiError> api_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const ApiError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The text a user reads for the ApiError that `call` fails with.
inline std::string api_failure(const std::function<void()>& call) {
    const auto failure = api_error(call);
    return failure ? failure_text(*failure) : "(no ApiError)";
}

class BackendTest : public ::testing::Test {
  protected:
    // A fresh account signed in; its ID token lives `lifetime` (0: expired at once).
    User sign_in_user(std::chrono::seconds lifetime = std::chrono::seconds(3600)) {
        static int n = 0;
        const auto email = "user" + std::to_string(++n) + "@example.com";
        identity.add_account(email, "secret-pass");
        identity.set_id_token_lifetime(lifetime);
        auto user = sign_in(email, "secret-pass");
        identity.set_id_token_lifetime(std::chrono::seconds(3600));
        return user;
    }

    std::shared_ptr<ApiClient> client(const User& u) {
        return std::make_shared<ApiClient>(u, backend.url());
    }

    // Token exchanges the identity stand-in has seen.
    std::size_t refreshes() const {
        std::size_t n = 0;
        for (const auto& r : identity_server.requests())
            if (r.path.ends_with("/v1/token")) ++n;
        return n;
    }

    standin::Server identity_server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{identity_server};
    standin::Server server;  // TLS; the client must trust its authority
    standin::BackendStandin backend{server, identity};
    ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    ScopedEnv key{"FIREBASE_API_KEY", identity.api_key().c_str()};
    User user = sign_in_user();
};

}  // namespace norvale::test
