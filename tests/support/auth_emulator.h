#pragma once
// The test session's Firebase Auth Emulator (NORVALE_TEST_AUTH_EMULATOR).

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/https.h"

namespace norvale::test {

// Its host:port once it answers (it takes seconds to start); empty outside the
// session or when it never came up.
inline std::string auth_emulator_host() {
    using namespace std::chrono_literals;
    const char* host = std::getenv("NORVALE_TEST_AUTH_EMULATOR");
    if (!host || !*host) return {};
    for (int i = 0; i < 600; ++i) {
        try {
            net::get("http://" + std::string(host) + "/", {}, {}, 2s);
            return host;
        } catch (const net::HttpError&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return {};
}

}  // namespace norvale::test
