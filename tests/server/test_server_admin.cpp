// norvale-server admin: grant and revoke the plan, add time, list usage; each
// action recorded with its operator, nothing changed by a refused command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <cstdlib>
#include <sstream>

#include "server/accounts.h"
#include "server/admin.h"
#include "server/database.h"
#include "server/migrations.h"
#include "tests/server/pg_fixture.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;

class AdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORVALE_NEED_DATABASE(tdb);
        config.database_url = tdb.url();
        config.firebase_project_id = "demo-norvale";
        config.free_allowance_sec = 100;
        config.paid_allowance_sec = 500;
        config.instance = "admin-test";
    }

    int admin(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int code = run_admin(config, args, out, err);
        answer = json::parse(out.str(), nullptr, false);
        errors = err.str();
        return code;
    }

    test::TestDatabase tdb;
    ServerConfig config;
    json answer;
    std::string errors;
};

TEST_F(AdminTest, EachActionChangesTheAccountAndIsRecorded) {
    ASSERT_EQ(admin({"--operator", "ops-anna", "grant", "u1"}), 0) << errors;
    EXPECT_EQ(answer["plan"], "paid");
    EXPECT_EQ(answer["planSource"], "admin");
    EXPECT_EQ(answer["remainingSec"], 500);
    EXPECT_FALSE(answer["periodEnd"].get<std::string>().empty());

    ASSERT_EQ(admin({"--operator", "ops-anna", "add-time", "u1", "600"}), 0) << errors;
    EXPECT_EQ(answer["remainingSec"], 1100);
    ASSERT_EQ(admin({"--operator", "ops-ben", "add-time", "u1", "-5000"}), 0) << errors;
    EXPECT_EQ(answer["remainingSec"], 0);

    {
        Database db(tdb.url(), 1);
        AccountStore store(db, config);
        store.heartbeat("u1", "", 0, std::nullopt);
        ASSERT_EQ(admin({"--operator", "ops-ben", "add-time", "u1", "50"}), 0);
        config.report_margin_sec = 100;
        store.heartbeat("u1", "", 30, std::nullopt);
    }
    ASSERT_EQ(admin({"--operator", "ops-cy", "usage", "u1"}), 0) << errors;
    EXPECT_EQ(answer["remainingSec"], 20);
    EXPECT_EQ(answer["usage"]["chargedSec"], 30);
    ASSERT_EQ(answer["usage"]["reports"].size(), 2u);
    EXPECT_EQ(answer["usage"]["reports"][1]["reportedSec"], 30);
    EXPECT_EQ(answer["usage"]["reports"][1]["instance"], "admin-test");

    ASSERT_EQ(admin({"--operator", "ops-cy", "revoke", "u1"}), 0) << errors;
    EXPECT_EQ(answer["plan"], "free");
    EXPECT_EQ(answer["planSource"], "");
    EXPECT_EQ(tdb.value<std::string>(
                  "SELECT string_agg(operator || ':' || action || ':' || detail, ' ' ORDER BY id) "
                  "FROM admin_actions WHERE uid = 'u1'"),
              "ops-anna:grant:days=30 ops-anna:add-time:seconds=600 ops-ben:add-time:seconds=-5000 "
              "ops-ben:add-time:seconds=50 ops-cy:usage:days=30 ops-cy:revoke:");
}

TEST_F(AdminTest, TheOperatorDefaultsToTheLoginName) {
    const char* before = std::getenv("USER");
    const std::string saved = before ? before : "";
    setenv("USER", "root-on-host", 1);
    EXPECT_EQ(admin({"grant", "u2", "7"}), 0) << errors;
    unsetenv("USER");
    EXPECT_EQ(admin({"grant", "u2"}), 2);
    if (before) setenv("USER", saved.c_str(), 1);
    EXPECT_EQ(tdb.value<std::string>("SELECT operator || ' ' || detail FROM admin_actions"),
              "root-on-host days=7");
}

TEST_F(AdminTest, RefusedCommandsChangeNothing) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{"--operator", "x"}, 2},
        {{"--operator", "x", "grant"}, 2},
        {{"--operator", "x", "delete", "u3"}, 2},
        {{"--operator", "x", "add-time", "u3"}, 2},
        {{"--operator", "x", "add-time", "u3", "ten"}, 2},
        {{"--operator", "x", "grant", "u3", "0"}, 2},
        {{"--operator", "x", "revoke", "u3", "5"}, 2},
        {{"--operator", "x", "grant", "u3", "5", "extra"}, 2},
        {{"--operator", "x", "usage", "nobody"}, 1},
    };
    for (const auto& [args, code] : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(admin(args), code) << line;
        EXPECT_FALSE(errors.empty()) << line;
    }
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM admin_actions"), 0);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM accounts"), 0);
}

}  // namespace
}  // namespace norvale::server
