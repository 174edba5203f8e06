// Faults around norvale-server: an instance killed mid-load while another
// serves on, and a PostgreSQL restart under a running server (a cluster of the
// test's own, so other tests keep theirs).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/https.h"
#include "standin/server.h"
#include "tests/server/pg_fixture.h"
#include "tests/server/server_process.h"
#include "tests/server/token_forge.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORVALE_NEED_DATABASE(tdb);
        certs_server.route("GET", "/certs", [this](const standin::Request&) {
            return standin::Response::json(200, json{{"k1", key.cert_pem()}}.dump());
        });
    }
    json config() const {
        return {{"port", 0},
                {"firebase_project_id", "demo-norvale"},
                {"firebase_certs_url", certs_server.http_url() + "/certs"},
                {"report_margin_sec", 100000}};
    }
    std::map<std::string, std::string> env(const std::string& db) const {
        return {{"NORVALE_DATABASE_URL", db}, {"FIREBASE_AUTH_EMULATOR_HOST", ""}};
    }
    std::string token(const std::string& uid) const {
        using namespace std::chrono;
        const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
        return key.token({{"alg", "RS256"}, {"kid", "k1"}}, id_claims("demo-norvale", uid, now));
    }
    long beat(net::HttpSession& http, const std::string& base, const std::string& t,
              const std::string& key = "") const {
        net::HttpRequest r;
        r.method = "POST";
        r.url = base + "/api/heartbeat";
        r.body = R"({"seconds":1})";
        r.headers = {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}};
        if (!key.empty()) r.headers.emplace_back("Idempotency-Key", key);
        r.timeout = 10s;
        try {
            return http.perform(r).status;
        } catch (const net::HttpError&) {
            return 0;
        }
    }

    TestDatabase tdb;
    SigningKey key;
    standin::Server certs_server;
};

TEST_F(FaultTest, AKilledInstanceLosesNothingTheOtherCounted) {
    ServerProcess a(config(), env(tdb.url())), b(config(), env(tdb.url()));
    ASSERT_TRUE(a.port() && b.port()) << a.output() << b.output();
    const std::string urls[2] = {a.url(), b.url()};
    std::atomic<long> ok{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u)
        users.emplace_back([&, u] {
            net::HttpSession http[2];
            const auto t = token("user" + std::to_string(u));
            for (int i = 0; !stop; ++i) {
                // A report whose answer was lost goes again, with its key, to
                // the other instance: counted once whether or not it had landed.
                const auto key = "r" + std::to_string(u) + "-" + std::to_string(i);
                for (int attempt = 0; attempt < 20; ++attempt)
                    if (beat(http[(i + attempt) % 2], urls[(i + attempt) % 2], t, key) == 200) {
                        ++ok;
                        break;
                    }
            }
        });
    const auto wait_for = [&](long n) {
        for (int i = 0; i < 6000 && ok < n; ++i) std::this_thread::sleep_for(5ms);
        return ok >= n;
    };
    EXPECT_TRUE(wait_for(100));
    a.signal(SIGKILL);
    EXPECT_TRUE(wait_for(ok + 100));  // b serves on
    stop = true;
    for (auto& t : users) t.join();
    // Every report answered 200 is stored once, none twice, and every account adds up.
    EXPECT_EQ(tdb.value<long long>("SELECT count(*) FROM usage_reports"), ok.load());
    EXPECT_EQ(
        tdb.value<long long>("SELECT count(*) FROM accounts a WHERE remaining_sec <> 14400 - "
                             "(SELECT sum(charged_sec) FROM usage_reports u WHERE u.uid = a.uid)"),
        0);
}

// A cluster of the test's own on a socket of its own.
class PrivateCluster {
  public:
    PrivateCluster() {
        const char* bin = std::getenv("NORVALE_TEST_PG_BIN");
        if (!bin) return;
        bin_ = bin;
        dir_ = std::filesystem::temp_directory_path() / ("norvale-pg-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        if (getuid() == 0) {
            std::system(("chown postgres: " + dir_.string()).c_str());
            as_ = "runuser -u postgres -- ";
        }
        ok_ = run(bin_ + "/initdb -D " + dir_.string() + "/data -A trust -U norvale " +
                  "--no-locale >/dev/null 2>&1") &&
              ctl("start");
    }
    ~PrivateCluster() {
        if (ok_) ctl("stop -m immediate");
        std::filesystem::remove_all(dir_);
    }
    bool available() const { return !bin_.empty(); }
    bool ok() const { return ok_; }
    std::string url() const { return "host=" + dir_.string() + " user=norvale dbname=postgres"; }
    bool ctl(const std::string& what) {
        return run(bin_ + "/pg_ctl -D " + dir_.string() + "/data -l " + dir_.string() +
                   "/log -w -o \"-c listen_addresses='' -k " + dir_.string() + "\" " + what +
                   " >/dev/null 2>&1");
    }

  private:
    bool run(const std::string& command) { return std::system((as_ + command).c_str()) == 0; }
    std::string bin_, as_;
    std::filesystem::path dir_;
    bool ok_ = false;
};

TEST_F(FaultTest, ADatabaseRestartGivesClearErrorsAndTheServerRecovers) {
    PrivateCluster cluster;
    if (!cluster.available()) GTEST_SKIP() << "no PostgreSQL binaries (NORVALE_TEST_PG_BIN)";
    ASSERT_TRUE(cluster.ok()) << "initdb or pg_ctl failed";
    ServerProcess server(config(), env(cluster.url()));
    ASSERT_TRUE(server.port()) << server.output();
    net::HttpSession http;
    const auto t = token("restart-user");
    ASSERT_EQ(beat(http, server.url(), t), 200);

    ASSERT_TRUE(cluster.ctl("stop -m fast"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(beat(http, server.url(), t), 503);  // database_unavailable, at once
    EXPECT_LT(std::chrono::steady_clock::now() - before, 7s);
    ASSERT_TRUE(cluster.ctl("start"));

    // Connections broken by the restart are made anew: no restart of the server.
    long status = 0;
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = beat(http, server.url(), t);
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(15s), 0) << server.output();
}

}  // namespace
}  // namespace norvale::test
