#include "server/accounts.h"

#include <pqxx/pqxx>

#include <unistd.h>

namespace norvale::server {
namespace {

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
      instance_(config.instance.empty() ? default_instance() : config.instance) {
    db_.prepare("ensure_account",
                "SELECT o_remaining_sec, o_plan FROM norvale_ensure_account($1, $2, $3, $4)");
    db_.prepare("heartbeat",
                "SELECT o_status, o_answer FROM norvale_heartbeat($1, $2, $3, $4, $5, $6, $7, $8)");
}

long long AccountStore::allowance(Plan plan) const {
    return plan == Plan::paid ? config_.paid_allowance_sec : config_.free_allowance_sec;
}

Quota AccountStore::ensure(pqxx::transaction_base& tx, const std::string& uid,
                           const std::string& email) {
    // Creates the account or renews its paid period (migration 0003).
    const auto r = tx.exec_prepared("ensure_account", uid, email, config_.free_allowance_sec,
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
        // One statement, so one implicit transaction: the function claims the
        // key, charges and stores the answer (migration 0003).
        pqxx::nontransaction tx(c);
        const auto r = tx.exec_prepared("heartbeat", uid, email, seconds, instance_,
                                        config_.report_margin_sec, idempotency_key.value_or(""),
                                        config_.free_allowance_sec, config_.paid_allowance_sec);
        out.status = r.at(0)[0].as<int>();
        out.body = r.at(0)[1].as<std::string>();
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
