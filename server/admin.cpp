#include "server/admin.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "server/database.h"
#include "server/migrations.h"

namespace norvale::server {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* USAGE =
    "usage: norvale-server admin CONFIG.json [--operator NAME] ACTION UID [VALUE]\n"
    "  grant UID [DAYS] | revoke UID | add-time UID SECONDS | usage UID [DAYS]\n";

std::optional<long long> whole_number(const std::string& text) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

struct Command {
    std::string operator_name, action, uid;
    std::optional<long long> value;
};

std::optional<Command> parse(const std::vector<std::string>& args, std::ostream& err) {
    Command c;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--operator" && i + 1 < args.size())
            c.operator_name = args[++i];
        else
            rest.push_back(args[i]);
    }
    if (c.operator_name.empty())
        if (const char* user = std::getenv("USER")) c.operator_name = user;
    if (rest.size() < 2 || rest.size() > 3) return std::nullopt;
    c.action = rest[0];
    c.uid = rest[1];
    if (rest.size() == 3) {
        c.value = whole_number(rest[2]);
        if (!c.value) return std::nullopt;
    }
    const bool known = c.action == "grant" || c.action == "revoke" || c.action == "add-time" ||
                       c.action == "usage";
    if (!known || c.uid.empty() || (c.action == "add-time" && !c.value) ||
        (c.action == "revoke" && c.value) || (c.value && c.action != "add-time" && *c.value < 1))
        return std::nullopt;
    if (c.operator_name.empty()) {
        err << "norvale-server admin: name the operator with --operator (no $USER)\n";
        return std::nullopt;
    }
    return c;
}

ojson account_json(pqxx::work& tx, const std::string& uid, const ServerConfig& config) {
    const auto r = tx.exec_params(
        "SELECT plan, remaining_sec, coalesce(plan_source, ''), "
        "coalesce(to_char(period_end AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''), "
        "stripe_customer IS NOT NULL FROM accounts WHERE uid = $1",
        uid);
    const bool paid = r.at(0)[0].as<std::string>() == "paid";
    return {{"uid", uid},
            {"plan", r[0][0].as<std::string>()},
            {"planSource", r[0][2].as<std::string>()},
            {"remainingSec", r[0][1].as<long long>()},
            {"allowanceSec", paid ? config.paid_allowance_sec : config.free_allowance_sec},
            {"periodEnd", r[0][3].as<std::string>()},
            {"billingCustomer", r[0][4].as<bool>()}};
}

ojson usage_json(pqxx::work& tx, const std::string& uid, long long days) {
    ojson reports = ojson::array();
    long long total = 0;
    for (const auto& row : tx.exec_params(
             "SELECT to_char(reported_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
             "reported_sec, charged_sec, instance FROM usage_reports "
             "WHERE uid = $1 AND reported_at > now() - make_interval(days => $2) "
             "ORDER BY reported_at, id",
             uid, static_cast<int>(days))) {
        total += row[2].as<long long>();
        reports.push_back({{"at", row[0].as<std::string>()},
                           {"reportedSec", row[1].as<long long>()},
                           {"chargedSec", row[2].as<long long>()},
                           {"instance", row[3].as<std::string>()}});
    }
    return {{"days", days}, {"chargedSec", total}, {"reports", reports}};
}

}  // namespace

int run_admin(const ServerConfig& config, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
    const auto c = parse(args, err);
    if (!c) {
        err << USAGE;
        return 2;
    }
    try {
        Database db(config.database_url, 1);
        ojson answer;
        db.with([&](pqxx::connection_base& conn) {
            migrate(conn);
            pqxx::work tx(conn);
            if (c->action == "usage") {
                if (tx.exec_params("SELECT 1 FROM accounts WHERE uid = $1", c->uid).empty())
                    throw std::runtime_error("no account " + c->uid);
            } else {
                tx.exec_params(
                    "INSERT INTO accounts (uid, remaining_sec) VALUES ($1, $2) "
                    "ON CONFLICT DO NOTHING",
                    c->uid, config.free_allowance_sec);
            }
            std::string detail;
            if (c->action == "grant") {
                const long long days = c->value.value_or(30);
                tx.exec_params(
                    "UPDATE accounts SET plan = 'paid', plan_source = 'admin', remaining_sec = $2, "
                    "period_end = now() + make_interval(days => $3) WHERE uid = $1",
                    c->uid, config.paid_allowance_sec, static_cast<int>(days));
                detail = "days=" + std::to_string(days);
            } else if (c->action == "revoke") {
                tx.exec_params(
                    "UPDATE accounts SET plan = 'free', plan_source = NULL, period_end = NULL, "
                    "remaining_sec = LEAST(remaining_sec, $2) WHERE uid = $1",
                    c->uid, config.free_allowance_sec);
            } else if (c->action == "add-time") {
                tx.exec_params(
                    "UPDATE accounts SET remaining_sec = GREATEST(0, remaining_sec + $2) "
                    "WHERE uid = $1",
                    c->uid, *c->value);
                detail = "seconds=" + std::to_string(*c->value);
            } else {
                detail = "days=" + std::to_string(c->value.value_or(30));
            }
            tx.exec_params(
                "INSERT INTO admin_actions (operator, action, uid, detail) VALUES ($1, $2, $3, $4)",
                c->operator_name, c->action, c->uid, detail);
            answer = account_json(tx, c->uid, config);
            if (c->action == "usage")
                answer["usage"] = usage_json(tx, c->uid, c->value.value_or(30));
            tx.commit();
        });
        out << answer.dump(2, ' ', false, ojson::error_handler_t::replace) << '\n';
        return 0;
    } catch (const std::exception& e) {
        err << "norvale-server admin: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace norvale::server
