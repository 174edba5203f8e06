#pragma once
// Server-mode runs: the backend and identity stand-ins beside the Deepgram
// stand-in, and a user signed in to them.

#include "account/api.h"
#include "account/auth.h"
#include "standin/backend.h"
#include "standin/identity.h"
#include "tests/engine/pipeline_fixture.h"

namespace norvale::test {

class ServerPipelineTest : public PipelineTest {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        if (IsSkipped()) return;
        settings.deepgram_api_key = settings.openai_api_key = "";  // server mode
        use_test_parts = false;
        identity.add_account("speaker@example.com", "secret-pass");
        user = sign_in("speaker@example.com", "secret-pass");
        // Keys count until their expiry, like the service's temporary keys.
        deepgram.accept_keys([this](const std::string& key) { return backend.key_valid(key); });
    }

    // The key each connection was opened with.
    std::vector<std::string> connection_keys() const {
        std::vector<std::string> keys;
        for (const auto& c : deepgram.connections()) {
            keys.push_back(c.handshake.header("Authorization").value_or("").substr(6));
        }
        return keys;
    }
    std::size_t requests(const std::string& path) const { return backend.requests(path).size(); }

    standin::Server identity_server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{identity_server};
    standin::BackendStandin backend{server, identity};
    ScopedEnv server_url{"SERVER_URL", backend.url().c_str()};
    ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    ScopedEnv web_key{"FIREBASE_API_KEY", identity.api_key().c_str()};
    User user;
};

}  // namespace norvale::test
