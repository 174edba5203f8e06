// Which services the configuration points at this machine's stand-ins.

#include <gtest/gtest.h>

#include "account/service_hosts.h"
#include "app/i18n.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

using test::ScopedEnv;

TEST(ServiceHosts, LoopbackAddressesInEveryForm) {
    const std::pair<const char*, bool> cases[] = {
        {"wss://127.0.0.1:4431", true},
        {"https://127.9.8.7/v1", true},
        {"http://localhost:8080/x", true},
        {"https://LOCALHOST", true},
        {"127.0.0.1:9099", true},  // host:port, as the emulator variable has it
        {"localhost:9099", true},
        {"wss://[::1]:4431/v1/listen", true},
        {"https://user@127.0.0.1/", true},
        {"wss://api.deepgram.com", false},
        {"https://127.example.com", false},
        {"https://localhost.example.com:443", false},
        {"https://api.example.com/?next=127.0.0.1", false},
        {"https://user@127.0.0.1.example.com/", false},
        {"http://10.0.0.5:8080", false},
        {"[::2]:80", false},
    };
    for (const auto& [address, loopback] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(is_loopback_address(address), loopback);
    }
}

TEST(ServiceHosts, NamesEveryServiceSentToThisMachineAndNoOther) {
    ScopedEnv identity("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9099");
    ScopedEnv backend("SERVER_URL", "https://127.0.0.1:4431");
    ScopedEnv google("GOOGLE_OAUTH_BASE_URL", nullptr);
    ScopedEnv deepgram("DEEPGRAM_URL", "");  // empty: the published host
    ScopedEnv realtime("OPENAI_REALTIME_URL", "wss://localhost:4431");
    ScopedEnv chat("OPENAI_CHAT_URL", "https://api.openai.com");
    EXPECT_EQ(services_on_loopback(), (std::vector<Service>{Service::identity, Service::backend,
                                                            Service::openai_realtime}));

    ScopedEnv no_identity("FIREBASE_AUTH_EMULATOR_HOST", nullptr);
    ScopedEnv no_backend("SERVER_URL", "");
    ScopedEnv no_realtime("OPENAI_REALTIME_URL", nullptr);
    EXPECT_TRUE(services_on_loopback().empty());
}

// The control panel logs this once, when the first panel of the process opens.
TEST(ServiceHosts, TheNoticeNamesTheStandInsOnceAProcess) {
    ScopedEnv identity("FIREBASE_AUTH_EMULATOR_HOST", "localhost:9099");
    ScopedEnv deepgram("DEEPGRAM_URL", "wss://127.0.0.1:4431");
    ScopedEnv others[] = {{"SERVER_URL", nullptr},
                          {"GOOGLE_OAUTH_BASE_URL", nullptr},
                          {"OPENAI_REALTIME_URL", nullptr},
                          {"OPENAI_CHAT_URL", nullptr}};
    set_lang("en");
    const auto notice = take_standin_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, t("log.standins", {{"s", "sign-in (identity), Deepgram"}}));
    EXPECT_FALSE(take_standin_notice());
}

}  // namespace
}  // namespace norvale
