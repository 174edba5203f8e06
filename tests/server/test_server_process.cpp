// The norvale-server program: its configuration check, start on a missing or
// newer database, SIGTERM with a request in flight, its log, sign-in through
// the real Firebase Auth Emulator, clients behind a proxy hop, limits shared by
// two instances, and a try against the shipped norvale-standin.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "account/api.h"
#include "account/auth.h"
#include "net/https.h"
#include "server/migrations.h"
#include "server/webhook_signature.h"
#include "standin/deepgram_keys.h"
#include "standin/openai_chat.h"
#include "standin/server.h"
#include "tests/server/forwarding_proxy.h"
#include "tests/server/pg_fixture.h"
#include "tests/server/server_process.h"
#include "tests/server/token_forge.h"
#include "tests/support/auth_emulator.h"
#include "tests/support/temp_dir.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PROJECT = "demo-norvale";

class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { NORVALE_NEED_DATABASE(tdb); }

    json config() const {
        return {{"port", 0},
                {"firebase_project_id", PROJECT},
                {"firebase_certs_url", certs_server.http_url() + "/certs"},
                {"deepgram_url", providers.http_url()},
                {"openai_url", providers.http_url()},
                {"drain_timeout_sec", 10}};
    }
    std::map<std::string, std::string> env() const {
        return {{"NORVALE_DATABASE_URL", tdb.url()},
                {"DEEPGRAM_API_KEY", "dg-admin-secret"},
                {"OPENAI_API_KEY", "sk-server-secret"},
                {"FIREBASE_AUTH_EMULATOR_HOST", ""}};
    }
    std::string token(const std::string& uid) const {
        using namespace std::chrono;
        const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        return key.token({{"alg", "RS256"}, {"kid", "k1"}}, id_claims(PROJECT, uid, now));
    }
    net::HttpResponse call(const std::string& base, const std::string& method,
                           const std::string& path, const std::string& bearer = "",
                           const std::string& body = "") const {
        net::HttpRequest r;
        r.method = method;
        r.url = base + path;
        r.body = body;
        if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
        r.timeout = 15s;
        return net::perform(r);
    }

    // Limits count in one-minute windows of the database's clock: a test that
    // must stay inside one starts early in a window (waiting at most 16 s).
    void wait_for_a_fresh_window() const {
        const auto into = tdb.value<double>("SELECT (extract(epoch FROM now()) % 60)::float8");
        if (into > 44) std::this_thread::sleep_for(std::chrono::duration<double>(60.2 - into));
    }

    TestDatabase tdb;
    SigningKey key;
    standin::Server certs_server;
    standin::Server providers;
    standin::DeepgramKeysStandin deepgram{providers, "dg-admin-secret"};
    standin::OpenAIChatStandin chat{providers};
    bool certs_route = [this] {
        certs_server.route("GET", "/certs", [this](const standin::Request&) {
            return standin::Response::json(200, json{{"k1", key.cert_pem()}}.dump());
        });
        return true;
    }();
};

TEST_F(ProcessTest, CheckConfigValidatesAndNamesNoSecret) {
    ServerProcess good(config(), env(), {"--check-config"});
    EXPECT_EQ(good.wait_exit(20s), 0) << good.output();
    auto bad = config();
    bad.erase("firebase_project_id");
    ServerProcess missing(bad, env(), {"--check-config"});
    EXPECT_EQ(missing.wait_exit(20s), 2);
    EXPECT_NE(missing.output().find("firebase_project_id"), std::string::npos) << missing.output();
    auto open = config();
    open["listen_address"] = "0.0.0.0";
    ServerProcess plain(open, env(), {"--check-config"});
    EXPECT_EQ(plain.wait_exit(20s), 2);
    EXPECT_NE(plain.output().find("plain HTTP"), std::string::npos) << plain.output();
    for (auto* p : {&good, &missing, &plain})
        EXPECT_EQ(p->output().find("secret"), std::string::npos) << p->output();
}

TEST_F(ProcessTest, ServesLogsAsJsonLinesWithoutTokensAndDrainsOnSigterm) {
    ServerProcess server(config(), env());
    ASSERT_TRUE(server.port()) << server.output();
    const auto base = server.url();
    const auto t = token("uid-log");
    EXPECT_EQ(call(base, "GET", "/api/me", t).status, 200);
    const auto key_answer = call(base, "POST", "/api/stt-token", t);
    ASSERT_EQ(key_answer.status, 200) << key_answer.body;

    // A translation in flight when SIGTERM arrives still gets its answer.
    chat.delay(1500ms);
    auto in_flight = std::async(std::launch::async, [&] {
        return call(base, "POST", "/api/translate", t,
                    R"({"text":"안녕","source":"ko","target":"en","history":[]})");
    });
    for (int i = 0; i < 1000 && chat.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(chat.requests().empty());
    server.signal(SIGTERM);
    const auto answer = in_flight.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(server.wait_exit(15s), 0) << server.output();

    const auto log = server.output();
    const auto issued = json::parse(key_answer.body)["key"].get<std::string>();
    for (const auto& secret :
         {t, issued, std::string("dg-admin-secret"), std::string("sk-server-secret")})
        EXPECT_EQ(log.find(secret), std::string::npos);
    bool saw_request = false;
    for (const auto& line : server.lines()) {
        const auto j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        if (j.value("event", "") == "request" && j.value("route", "") == "/api/me") {
            saw_request = true;
            EXPECT_EQ(j["uid"], "uid-log");
            EXPECT_EQ(j["status"], 200);
            EXPECT_FALSE(j["request_id"].get<std::string>().empty());
            EXPECT_TRUE(j["duration_ms"].is_number());
        }
    }
    EXPECT_TRUE(saw_request) << log;
}

TEST_F(ProcessTest, BillingSecretsComeFromTheEnvironmentAndStayOutOfTheLog) {
    auto billing = config();
    billing["stripe_price_id"] = "price_monthly";
    billing["billing_return_url"] = "https://example.com/return";
    auto half = env();
    half["STRIPE_SECRET_KEY"] = "sk_live_value_1";
    ServerProcess incomplete(billing, half, {"--check-config"});
    EXPECT_EQ(incomplete.wait_exit(20s), 2);
    EXPECT_NE(incomplete.output().find("STRIPE_WEBHOOK_SECRETS"), std::string::npos)
        << incomplete.output();

    auto full = half;
    full["STRIPE_WEBHOOK_SECRETS"] = "whsec_value_old,whsec_value_new";
    ServerProcess server(billing, full);
    ASSERT_TRUE(server.port()) << server.output();
    const std::string body = R"({"id":"evt_p1","type":"ping","created":1,"data":{"object":{}}})";
    const auto sent = [&](const std::string& secret) {
        using namespace std::chrono;
        const auto t = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        net::HttpRequest r;
        r.method = "POST";
        r.url = server.url() + "/webhooks/billing";
        r.body = body;
        r.headers = {{"Stripe-Signature", "t=" + std::to_string(t) +
                                              ",v1=" + server::webhook_signature(secret, t, body)}};
        return net::perform(r).status;
    };
    EXPECT_EQ(sent("whsec_value_new"), 200);
    EXPECT_EQ(sent("whsec_value_old"), 200);
    EXPECT_EQ(sent("whsec_value_other"), 400);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(15s), 0);
    for (auto* p : {&incomplete, &server})
        for (const char* secret : {"sk_live_value_1", "whsec_value"})
            EXPECT_EQ(p->output().find(secret), std::string::npos) << p->output();
}

TEST_F(ProcessTest, ANewerSchemaStopsTheStart) {
    {
        pqxx::connection c(tdb.url());
        server::migrate(c);
    }
    tdb.exec("INSERT INTO schema_migrations (version, name) VALUES (9999, 'future')");
    ServerProcess server(config(), env());
    EXPECT_EQ(server.wait_exit(20s), 1);
    EXPECT_NE(server.output().find("newer than this norvale-server knows"), std::string::npos)
        << server.output();
}

TEST_F(ProcessTest, AMissingDatabaseAtStartIsReportedUntilItComes) {
    auto e = env();
    const std::string later = "later_" + std::to_string(getpid());
    e["NORVALE_DATABASE_URL"] = tdb.url() + "_" + later;
    ServerProcess server(config(), e);
    ASSERT_TRUE(server.port()) << server.output();
    const auto base = server.url();
    EXPECT_EQ(call(base, "GET", "/healthz").status, 200);
    EXPECT_EQ(call(base, "GET", "/readyz").status, 503);
    const auto me = call(base, "GET", "/api/me", token("u"));
    EXPECT_EQ(me.status, 503);
    EXPECT_EQ(json::parse(me.body)["error"], "database_unavailable");
    // The database appears: the server takes it up without a restart.
    const auto name = tdb.url().substr(tdb.url().rfind('=') + 1) + "_" + later;
    {
        pqxx::connection c(tdb.url());
        pqxx::nontransaction(c).exec("CREATE DATABASE " + name);
    }
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = call(base, "GET", "/readyz").status == 200;
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(call(base, "GET", "/api/me", token("u")).status, 200);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(15s), 0);
    pqxx::connection c(tdb.url());
    pqxx::nontransaction(c).exec("DROP DATABASE " + name + " WITH (FORCE)");
}

// The database comes while the server waits for it, already at a newer
// schema: the server stops with 1 and says why, as it does at start.
TEST_F(ProcessTest, ANewerSchemaFoundWhenTheDatabaseComesStopsTheServer) {
    auto e = env();
    const std::string later = "newer_" + std::to_string(getpid());
    e["NORVALE_DATABASE_URL"] = tdb.url() + "_" + later;
    ServerProcess server(config(), e);
    ASSERT_TRUE(server.port()) << server.output();
    EXPECT_EQ(call(server.url(), "GET", "/readyz").status, 503);
    // Made whole under another name, then renamed, so the server never sees it half made.
    const auto name = tdb.url().substr(tdb.url().rfind('=') + 1) + "_" + later;
    pqxx::connection admin(tdb.url());
    pqxx::nontransaction(admin).exec("CREATE DATABASE " + name + "_prep");
    {
        pqxx::connection c(tdb.url() + "_" + later + "_prep");
        server::migrate(c);
        pqxx::nontransaction(c).exec(
            "INSERT INTO schema_migrations (version, name) VALUES (9999, 'future')");
    }
    pqxx::nontransaction(admin).exec("ALTER DATABASE " + name + "_prep RENAME TO " + name);
    EXPECT_EQ(server.wait_exit(20s), 1) << server.output();
    EXPECT_NE(server.output().find("newer than this norvale-server knows"), std::string::npos)
        << server.output();
    pqxx::nontransaction(admin).exec("DROP DATABASE " + name + " WITH (FORCE)");
}

TEST_F(ProcessTest, TheAppSignsInOnTheEmulatorAndTheServerTakesItsToken) {
    const auto host = auth_emulator_host();
    if (host.empty()) GTEST_SKIP() << "no Firebase Auth Emulator in this session";
    User user;
    {
        ScopedEnv emu("FIREBASE_AUTH_EMULATOR_HOST", host.c_str());
        ScopedEnv api_key("FIREBASE_API_KEY", "fake-api-key");
        user = sign_up("server-" + std::to_string(getpid()) + "@example.com", "secret-pass");
    }
    auto e = env();
    e["FIREBASE_AUTH_EMULATOR_HOST"] = host;
    ServerProcess server(config(), e);
    ASSERT_TRUE(server.port()) << server.output();
    ApiClient client(user, server.url());
    EXPECT_EQ(client.me()["remainingSec"], 14400);
    EXPECT_EQ(tdb.value<std::string>("SELECT uid FROM accounts"), user.uid);

    // Outside emulator mode the same unsigned token is refused.
    ServerProcess strict(config(), env());
    ASSERT_TRUE(strict.port()) << strict.output();
    const auto r = call(strict.url(), "GET", "/api/me", user.id_token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse(r.body)["error"], "invalid_token");
}

// One request from `source` (a loopback address) to `port`; the status and the
// Retry-After header.
std::pair<int, int> raw_get(int port, const char* source, const std::string& path,
                            const std::string& extra = "") {
    RawClient c(port, source);
    if (!c.connected()) return {0, 0};
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    const auto answer = c.read_all(10s);
    const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    int retry = 0;
    if (const auto at = answer.find("Retry-After: "); at != std::string::npos)
        retry = std::atoi(answer.c_str() + at + 13);
    return {status, retry};
}

TEST_F(ProcessTest, BehindATrustedProxyEachClientCountsOnItsOwnAddress) {
    auto c = config();
    c["trusted_proxies"] = json::array({"127.0.0.2"});
    c["rate_per_address_per_min"] = 3;
    ServerProcess server(c, env());
    ASSERT_TRUE(server.port()) << server.output();
    ForwardingProxy proxy(*server.port(), "127.0.0.2");
    wait_for_a_fresh_window();
    // 404: past the address limit; 429: refused by it.
    for (const char* client : {"127.0.0.11", "127.0.0.12", "127.0.0.13"})
        for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_get(proxy.port(), client, "/x").first, 404);
    const auto [status, retry] = raw_get(proxy.port(), "127.0.0.11", "/x");
    EXPECT_EQ(status, 429);
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    // A chain forged through the proxy still ends in the client's own address.
    EXPECT_EQ(raw_get(proxy.port(), "127.0.0.12", "/x", "X-Forwarded-For: 127.0.0.99\r\n").first,
              429);
    // Straight from an untrusted peer, forwarded headers count for nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(raw_get(*server.port(), "127.0.0.1", "/x",
                          "X-Forwarded-For: 198.51.100." + std::to_string(i) +
                              "\r\nForwarded: for=198.51.100.9\r\n")
                      .first,
                  404);
    EXPECT_EQ(raw_get(*server.port(), "127.0.0.1", "/x", "X-Forwarded-For: 198.51.100.7\r\n").first,
              429);

    std::map<std::string, int> by_address;
    for (const auto& line : server.lines()) {
        const auto j = json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("event", "") != "request") continue;
        const auto address = j.value("address", "");
        ++by_address[address];
        EXPECT_EQ(j.value("peer", ""), address == "127.0.0.1" ? "" : "127.0.0.2") << line;
    }
    EXPECT_EQ(by_address,
              (std::map<std::string, int>{
                  {"127.0.0.11", 4}, {"127.0.0.12", 4}, {"127.0.0.13", 3}, {"127.0.0.1", 4}}));
}

TEST_F(ProcessTest, ThreeHundredUsersBehindOneProxyAreNotRefused) {
    // A window's worth of the app's pace (a translation every 3 s, a heartbeat a
    // minute): 21 requests from each of 300 users, 6,300 in all, over twice
    // the default address limit, all through one proxy.
    auto c = config();
    c["trusted_proxies"] = json::array({"127.0.0.2"});
    ServerProcess server(c, env());
    ASSERT_TRUE(server.port()) << server.output();
    ForwardingProxy proxy(*server.port(), "127.0.0.2");
    constexpr int USERS = 300, EACH = 21, THREADS = 12;
    std::vector<std::string> tokens;
    for (int u = 0; u < USERS; ++u) tokens.push_back(token("uid-crowd-" + std::to_string(u)));
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int u = t; u < USERS; u += THREADS) {
                const auto from =
                    "127.0." + std::to_string(1 + u / 250) + "." + std::to_string(1 + u % 250);
                for (int i = 0; i < EACH; ++i) {
                    const int status = raw_get(proxy.port(), from.c_str(), "/api/me",
                                               "Authorization: Bearer " +
                                                   tokens[static_cast<std::size_t>(u)] + "\r\n")
                                           .first;
                    (status == 200 ? ok : status == 429 ? refused : other)++;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ok, USERS * EACH);
}

TEST_F(ProcessTest, TwoInstancesShareTheLimits) {
    auto c = config();
    c["rate_per_user_per_min"] = 50;
    c["rate_per_address_per_min"] = 200;
    ServerProcess a(c, env()), b(c, env());
    ASSERT_TRUE(a.port()) << a.output();
    ASSERT_TRUE(b.port()) << b.output();
    const std::string urls[2] = {a.url(), b.url()};
    net::HttpSession sessions[2];
    const auto t = token("uid-shared");
    wait_for_a_fresh_window();
    const auto send = [&](int i, const std::string& path, const std::string& bearer) {
        net::HttpRequest r;
        r.url = urls[i % 2] + path;
        if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
        r.timeout = 15s;
        return sessions[i % 2].perform(r);
    };
    // One user, alternately on both: never more than the limit, and short of
    // it by at most the slice (a twentieth) the other instance holds unspent.
    int accepted = 0;
    for (int i = 0; i < 150; ++i) {
        const auto r = send(i, "/api/me", t);
        if (r.status == 200) {
            ++accepted;
        } else {
            ASSERT_EQ(r.status, 429) << r.body;
            const int retry = std::atoi(r.headers.at("retry-after").c_str());
            EXPECT_TRUE(retry >= 1 && retry <= 60) << retry;
        }
    }
    EXPECT_LE(accepted, 50);
    EXPECT_GE(accepted, 50 - 2);
    EXPECT_EQ(send(0, "/api/me", token("uid-other")).status, 200);
    EXPECT_EQ(send(1, "/api/me", token("uid-other")).status, 200);
    // The address: the 152 requests above, then more without a user (404 when let through).
    int through = 152;
    for (int i = 0; i < 100; ++i) through += send(i, "/x", "").status == 404;
    EXPECT_LE(through, 200);
    EXPECT_GE(through, 200 - 2 * 10);
    std::printf("one user: %d of 50 accepted; one address: %d of 200\n", accepted, through);
}

TEST_F(ProcessTest, TheShippedStandinServesTheServersProviders) {
    // Its pid first ("exec" keeps it), then its output up to "# ready".
    FILE* out = popen("echo $$; exec " NORVALE_STANDIN_EXE, "r");
    ASSERT_TRUE(out);
    std::string settings, secrets;
    std::map<std::string, std::string> exports;
    char buf[2048];
    const pid_t pid = std::fgets(buf, sizeof buf, out) ? std::atoi(buf) : 0;
    while (std::fgets(buf, sizeof buf, out)) {
        std::string line(buf);
        line = line.substr(0, line.find_last_not_of("\r\n") + 1);
        if (line == "# ready") break;
        if (line.starts_with("# norvale-server configuration: ")) settings = line.substr(32);
        if (line.starts_with("# norvale-server: export ")) secrets = line.substr(25);
        if (line.starts_with("export "))
            exports[line.substr(7, line.find('=') - 7)] = line.substr(line.find('=') + 1);
    }
    struct Stop {
        FILE* out;
        pid_t pid;
        ~Stop() {
            if (pid > 0) kill(pid, SIGTERM);
            pclose(out);
        }
    } stop{out, pid};
    ASSERT_FALSE(settings.empty());
    auto c = config();
    c.update(json::parse("{" + settings + "}"));
    auto e = env();
    std::istringstream words(secrets);
    for (std::string kv; words >> kv;) e[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    ASSERT_TRUE(e.count("DEEPGRAM_API_KEY") && e.count("OPENAI_API_KEY")) << secrets;
    e["NORVALE_EXTRA_CA_CERTS"] = exports["NORVALE_EXTRA_CA_CERTS"];
    e["FIREBASE_AUTH_EMULATOR_HOST"] = exports["FIREBASE_AUTH_EMULATOR_HOST"];
    ServerProcess server(c, e);
    ASSERT_TRUE(server.port()) << server.output();
    // Emulator mode: an unsigned token, as the emulator issues them.
    using namespace std::chrono;
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto unsigned_token = b64url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
                                b64url(id_claims(PROJECT, "uid-try", now).dump()) + ".";
    const auto key = call(server.url(), "POST", "/api/stt-token", unsigned_token);
    ASSERT_EQ(key.status, 200) << key.body << server.output();
    EXPECT_FALSE(json::parse(key.body)["key"].get<std::string>().empty());
    const auto tr = call(server.url(), "POST", "/api/translate", unsigned_token,
                         R"({"text":"안녕","source":"ko","target":"en","history":[]})");
    ASSERT_EQ(tr.status, 200) << tr.body;
    EXPECT_FALSE(json::parse(tr.body)["translation"].get<std::string>().empty());
}

}  // namespace
}  // namespace norvale::test
