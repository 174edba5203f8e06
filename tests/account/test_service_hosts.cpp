// Which services the configuration points at this machine, and which of them
// are stand-ins by their own word.

#include <gtest/gtest.h>

#include <string>

#include "account/service_hosts.h"
#include "app/i18n.h"
#include "net/loopback_server.h"
#include "standin/server.h"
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

// A stand-in's TLS server (one port for several services), the identity
// stand-in's plain one, and a service on this machine that is no stand-in (an
// organisation's own backend beside the app).
class StandinAnswers : public ::testing::Test {
  protected:
    standin::Server standins;
    standin::Server identity_server{standin::Server::Mode::plain};
    net::LoopbackHttpServer own_backend{[](const net::LoopbackRequest&) {
        return net::LoopbackReply{200, "application/json", R"({"version":"1.0.0"})"};
    }};
    std::string own_url = "http://127.0.0.1:" + std::to_string(own_backend.port());
    std::string identity_host = "127.0.0.1:" + std::to_string(identity_server.port());
};

TEST_F(StandinAnswers, OnlyAServiceThatSaysSoIsAStandin) {
    EXPECT_TRUE(answers_as_standin(standins.http_url()));  // 404 from a stand-in still says so
    EXPECT_TRUE(answers_as_standin("http://" + identity_host + "/"));
    EXPECT_FALSE(answers_as_standin(own_url + "/api/version"));
    // Nobody listening, a certificate nobody trusts: no answer, no stand-in.
    standin::Server untrusted(standin::Server::Mode::untrusted_tls);
    EXPECT_FALSE(answers_as_standin(untrusted.http_url()));
    const auto closed = own_url;
    own_backend.shutdown();
    EXPECT_FALSE(answers_as_standin(closed));
}

TEST_F(StandinAnswers, NamesTheStandinsAndNotTheOwnBackendBesideThem) {
    ScopedEnv identity("FIREBASE_AUTH_EMULATOR_HOST", identity_host.c_str());
    ScopedEnv backend("SERVER_URL", (own_url + "/").c_str());
    ScopedEnv google("GOOGLE_OAUTH_BASE_URL", standins.http_url().c_str());
    ScopedEnv deepgram("DEEPGRAM_URL", standins.ws_url().c_str());
    ScopedEnv realtime("OPENAI_REALTIME_URL", "wss://api.openai.com");  // never asked
    ScopedEnv chat("OPENAI_CHAT_URL", nullptr);
    EXPECT_EQ(standin_services(),
              (std::vector<Service>{Service::identity, Service::google_signin, Service::deepgram}));
    // Google's base and Deepgram's are one address: asked once.
    EXPECT_EQ(standins.requests().size(), 1u);
    EXPECT_EQ(standins.requests()[0].path, "/");
}

// The control panel logs this once, when the first panel of the process opens.
TEST_F(StandinAnswers, TheNoticeNamesTheStandInsOnceAProcess) {
    ScopedEnv identity("FIREBASE_AUTH_EMULATOR_HOST", identity_host.c_str());
    ScopedEnv deepgram("DEEPGRAM_URL", standins.ws_url().c_str());
    ScopedEnv backend("SERVER_URL", own_url.c_str());
    ScopedEnv others[] = {{"GOOGLE_OAUTH_BASE_URL", nullptr},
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
