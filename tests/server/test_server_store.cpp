// The schema and the accounts against a real PostgreSQL: migrations under a
// lock, metering in one statement, idempotent reports, the paid plan's period.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <atomic>
#include <thread>
#include <vector>

#include "server/accounts.h"
#include "server/database.h"
#include "server/migrations.h"
#include "tests/server/pg_fixture.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORVALE_NEED_DATABASE(tdb);
        db = std::make_unique<Database>(tdb.url(), 8);
        db->with([](pqxx::connection_base& c) { migrate(c); });
        config.free_allowance_sec = 100;
        config.paid_allowance_sec = 500;
        config.max_report_sec = 600;
        config.report_margin_sec = 1000;  // the bound has a test of its own
        config.instance = "test-instance";
        store = std::make_unique<AccountStore>(*db, config);
    }

    json beat(const std::string& uid, long long seconds,
              std::optional<std::string> key = std::nullopt) {
        const auto a = store->heartbeat(uid, "", seconds, key);
        last_status = a.status;
        return json::parse(a.body);
    }

    test::TestDatabase tdb;
    ServerConfig config;
    std::unique_ptr<Database> db;
    std::unique_ptr<AccountStore> store;
    int last_status = 0;
};

TEST_F(StoreTest, MigrationsApplyOnceAndTogether) {
    // A second instance and two at once find the schema in place.
    std::vector<std::thread> starts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        starts.emplace_back([&] {
            pqxx::connection c(tdb.url());
            if (migrate(c) == MIGRATIONS().back().version) ++ok;
        });
    for (auto& t : starts) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM schema_migrations"),
              static_cast<int>(MIGRATIONS().size()));
}

TEST_F(StoreTest, FreshDatabasesMigrateConcurrently) {
    test::TestDatabase fresh;
    std::vector<std::thread> starts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i)
        starts.emplace_back([&] {
            pqxx::connection c(fresh.url());
            if (migrate(c) == MIGRATIONS().back().version) ++ok;
        });
    for (auto& t : starts) t.join();
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(fresh.value<int>("SELECT count(*) FROM accounts"), 0);
}

TEST_F(StoreTest, ANewerSchemaIsRefused) {
    tdb.exec("INSERT INTO schema_migrations (version, name) VALUES (9999, 'from the future')");
    pqxx::connection c(tdb.url());
    try {
        migrate(c);
        FAIL() << "no refusal";
    } catch (const SchemaTooNew& e) {
        EXPECT_NE(std::string(e.what()).find("9999"), std::string::npos) << e.what();
    }
}

TEST_F(StoreTest, AnAccountStartsWithTheFreeAllowance) {
    const auto q = store->quota("u1", "u1@example.com");
    EXPECT_EQ(q.remaining_sec, 100);
    EXPECT_EQ(q.allowance_sec, 100);
    EXPECT_EQ(q.plan, Plan::free);
    EXPECT_EQ(tdb.value<std::string>("SELECT email FROM accounts WHERE uid = 'u1'"),
              "u1@example.com");
}

TEST_F(StoreTest, ReportsTakeTimeDownToZeroAndAreKept) {
    EXPECT_EQ(
        beat("u1", 60),
        (json{
            {"remainingSec", 40}, {"allowanceSec", 100}, {"plan", "free"}, {"exhausted", false}}));
    EXPECT_EQ(beat("u1", 60)["remainingSec"], 0);
    EXPECT_EQ(beat("u1", 60)["exhausted"], true);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports WHERE uid = 'u1'"), 3);
    EXPECT_EQ(tdb.value<long long>("SELECT sum(reported_sec) FROM usage_reports"), 180);
    EXPECT_EQ(tdb.value<long long>("SELECT sum(charged_sec) FROM usage_reports"), 100);
    EXPECT_EQ(tdb.value<std::string>("SELECT min(instance) FROM usage_reports"), "test-instance");
}

TEST_F(StoreTest, ConcurrentReportsAreAllCounted) {
    config.free_allowance_sec = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) store->heartbeat("busy", "", 7, std::nullopt);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->quota("busy", "").remaining_sec, 100000 - 8 * 25 * 7);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports"), 200);
}

TEST_F(StoreTest, AReportLongerThanTheTimeSinceThePreviousOneIsRefused) {
    config.report_margin_sec = 15;
    EXPECT_EQ(beat("u1", 60)["remainingSec"], 40);  // the first report of an account
    EXPECT_EQ(beat("u1", 60), (json{{"error", "report_too_long"}}));
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(beat("u1", 10)["remainingSec"], 30);  // within the margin
    tdb.exec("UPDATE accounts SET last_report_at = now() - interval '61 seconds'");
    EXPECT_EQ(beat("u1", 70)["remainingSec"], 0);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports"), 3);
}

TEST_F(StoreTest, AKeyedReportCountsOnceAndItsRepeatGetsTheFirstAnswer) {
    const auto first = beat("u1", 30, "key-a");
    EXPECT_EQ(first["remainingSec"], 70);
    beat("u1", 10);
    EXPECT_EQ(beat("u1", 30, "key-a"), first);               // a resend
    EXPECT_EQ(beat("u2", 30, "key-a")["remainingSec"], 70);  // keys are per user
    EXPECT_EQ(store->quota("u1", "").remaining_sec, 60);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports WHERE uid = 'u1'"), 2);
}

TEST_F(StoreTest, SimultaneousRepeatsOfOneKeyCountOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> answers(6);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] { answers[t] = store->heartbeat("u1", "", 20, "same").body; });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
    EXPECT_EQ(store->quota("u1", "").remaining_sec, 80);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM usage_reports"), 1);
}

TEST_F(StoreTest, OldKeysAreForgotten) {
    beat("u1", 5, "old");
    beat("u1", 5, "new");
    tdb.exec("UPDATE heartbeat_keys SET created_at = now() - interval '3 days' WHERE key = 'old'");
    store->purge_keys();
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM heartbeat_keys"), 1);
}

TEST_F(StoreTest, APaidPlanRenewsItsAllowanceEachPeriod) {
    store->set_plan("p1", Plan::paid);
    auto q = store->quota("p1", "");
    EXPECT_EQ(q.plan, Plan::paid);
    EXPECT_EQ(q.remaining_sec, 500);
    EXPECT_EQ(q.allowance_sec, 500);
    EXPECT_EQ(beat("p1", 450)["remainingSec"], 50);
    // Within the period nothing renews.
    EXPECT_EQ(store->quota("p1", "").remaining_sec, 50);
    // Two and a half periods later: a full allowance, the period end a month ahead at most.
    tdb.exec("UPDATE accounts SET period_end = now() - interval '2 months 15 days'");
    EXPECT_EQ(store->quota("p1", "").remaining_sec, 500);
    EXPECT_TRUE(
        tdb.value<bool>("SELECT period_end > now() AND period_end <= now() + "
                        "interval '1 month' FROM accounts WHERE uid = 'p1'"));
    EXPECT_EQ(store->quota("p1", "").remaining_sec, 500);
    // Back to free: the free allowance, no renewals.
    store->set_plan("p1", Plan::free);
    EXPECT_EQ(store->quota("p1", "").remaining_sec, 100);
}

TEST_F(StoreTest, AnUnreachableDatabaseIsReportedAsSuch) {
    Database nowhere("host=/nonexistent-socket-dir dbname=x connect_timeout=2", 2);
    EXPECT_FALSE(nowhere.reachable());
    AccountStore s(nowhere, config);
    EXPECT_THROW(s.quota("u", ""), DatabaseUnavailable);
}

}  // namespace
}  // namespace norvale::server
