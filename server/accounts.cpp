#include "server/accounts.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <unistd.h>

namespace norvale::server {
namespace {

using ojson = nlohmann::ordered_json;

// Creates the account, or renews a paid plan whose period is over (the period
// end moves on by whole months until it lies ahead); answers the account.
constexpr const char* ENSURE_SQL = R"(
WITH e AS (
    INSERT INTO accounts (uid, email, remaining_sec) VALUES ($1, $2, $3)
    ON CONFLICT (uid) DO UPDATE SET
        remaining_sec = $4,
        period_end = accounts.period_end + make_interval(months =>
            (date_part('year', age(now(), accounts.period_end)) * 12
             + date_part('month', age(now(), accounts.period_end)))::int + 1)
    WHERE accounts.plan = 'paid' AND accounts.period_end <= now()
    RETURNING remaining_sec, plan)
SELECT remaining_sec, plan FROM e
UNION ALL
SELECT remaining_sec, plan FROM accounts WHERE uid = $1 AND NOT EXISTS (SELECT 1 FROM e))";

// One report in one statement: the time comes off (never below 0), what was
// really taken is kept beside it, and the usage row is written. A report longer
// than the time since the previous one plus the margin changes nothing.
constexpr const char* HEARTBEAT_SQL = R"(
WITH upd AS (
    UPDATE accounts SET
        remaining_sec = GREATEST(0, remaining_sec - $2),
        last_charge_sec = LEAST($2, remaining_sec),
        last_report_at = now()
    WHERE uid = $1
      AND (last_report_at IS NULL
           OR $2 <= EXTRACT(EPOCH FROM now() - last_report_at) + $4)
    RETURNING uid, remaining_sec, plan, last_charge_sec),
ins AS (
    INSERT INTO usage_reports (uid, reported_sec, charged_sec, instance)
    SELECT uid, $2, last_charge_sec, $3 FROM upd)
SELECT remaining_sec, plan FROM upd)";

Plan plan_of(const pqxx::field& f) {
    return f.as<std::string>() == "paid" ? Plan::paid : Plan::free;
}

std::string default_instance() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(getpid());
}

}  // namespace

std::string plan_text(Plan plan) {
    return plan == Plan::paid ? "paid" : "free";
}

AccountStore::AccountStore(Database& db, const ServerConfig& config)
    : db_(db),
      config_(config),
      instance_(config.instance.empty() ? default_instance() : config.instance) {}

long long AccountStore::allowance(Plan plan) const {
    return plan == Plan::paid ? config_.paid_allowance_sec : config_.free_allowance_sec;
}

Quota AccountStore::ensure(pqxx::transaction_base& tx, const std::string& uid,
                           const std::string& email) {
    const auto r = tx.exec_params(ENSURE_SQL, uid, email, config_.free_allowance_sec,
                                  config_.paid_allowance_sec);
    Quota q;
    q.remaining_sec = r.at(0)[0].as<long long>();
    q.plan = plan_of(r.at(0)[1]);
    q.allowance_sec = allowance(q.plan);
    return q;
}

Quota AccountStore::quota(const std::string& uid, const std::string& email) {
    Quota q;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        q = ensure(tx, uid, email);
    });
    return q;
}

StoredAnswer AccountStore::heartbeat(const std::string& uid, const std::string& email,
                                     long long seconds,
                                     const std::optional<std::string>& idempotency_key) {
    StoredAnswer out;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        if (idempotency_key) {
            const auto claimed = tx.exec_params(
                "INSERT INTO heartbeat_keys (uid, key) VALUES ($1, $2) "
                "ON CONFLICT DO NOTHING RETURNING 1",
                uid, *idempotency_key);
            if (claimed.empty()) {
                // The first report with this key has committed (the insert waited for it).
                const auto r = tx.exec_params(
                    "SELECT status, answer FROM heartbeat_keys WHERE uid = $1 AND key = $2", uid,
                    *idempotency_key);
                out.status = r.at(0)[0].as<int>();
                out.body = r.at(0)[1].as<std::string>();
                tx.commit();
                return;
            }
        }
        ensure(tx, uid, email);
        const auto r =
            tx.exec_params(HEARTBEAT_SQL, uid, seconds, instance_, config_.report_margin_sec);
        if (r.empty()) {
            out.status = 400;
            out.body = ojson{{"error", "report_too_long"}}.dump();
        } else {
            const long long remaining = r[0][0].as<long long>();
            const Plan plan = plan_of(r[0][1]);
            out.body = ojson{{"remainingSec", remaining},
                             {"allowanceSec", allowance(plan)},
                             {"plan", plan_text(plan)},
                             {"exhausted", remaining <= 0}}
                           .dump();
        }
        if (idempotency_key)
            tx.exec_params(
                "UPDATE heartbeat_keys SET status = $3, answer = $4 "
                "WHERE uid = $1 AND key = $2",
                uid, *idempotency_key, out.status, out.body);
        tx.commit();
    });
    return out;
}

void AccountStore::set_plan(const std::string& uid, Plan plan, int period_days) {
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        ensure(tx, uid, "");
        if (plan == Plan::paid)
            tx.exec_params(
                "UPDATE accounts SET plan = 'paid', remaining_sec = $2, "
                "period_end = now() + make_interval(days => $3) WHERE uid = $1",
                uid, config_.paid_allowance_sec, period_days);
        else
            tx.exec_params(
                "UPDATE accounts SET plan = 'free', period_end = NULL, "
                "remaining_sec = LEAST(remaining_sec, $2) WHERE uid = $1",
                uid, config_.free_allowance_sec);
        tx.commit();
    });
}

void AccountStore::purge_keys() {
    db_.with([](pqxx::connection_base& c) {
        pqxx::nontransaction(c).exec(
            "DELETE FROM heartbeat_keys WHERE created_at < now() - interval '2 days'");
    });
}

}  // namespace norvale::server
