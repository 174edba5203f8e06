#pragma once
// Accounts and captioning time in PostgreSQL. Every operation is a few
// parameterised statements; nothing is kept in memory, so any number of
// instances share one database.

#include <optional>
#include <string>

#include "server/config.h"
#include "server/database.h"

namespace pqxx {
class transaction_base;
}

namespace norvale::server {

enum class Plan { free, paid };
std::string plan_text(Plan plan);

struct Quota {
    long long remaining_sec = 0;
    long long allowance_sec = 0;
    Plan plan = Plan::free;
};

// The stored answer of a usage report, repeated for the same idempotency key.
struct StoredAnswer {
    int status = 200;
    std::string body;
};

class AccountStore {
  public:
    AccountStore(Database& db, const ServerConfig& config);

    // The account, made with the free allowance on first use; a paid plan whose
    // billing period has ended starts the next one with a full allowance.
    Quota quota(const std::string& uid, const std::string& email);

    // One usage report: the whole seconds come off the remaining time in one
    // statement (never below 0) and a usage row is kept. With a key, the report
    // is applied once and a repeat gets the first answer.
    StoredAnswer heartbeat(const std::string& uid, const std::string& email, long long seconds,
                           const std::optional<std::string>& idempotency_key);

    // The billing seam: sets the plan; a paid plan starts a period ending
    // `period_days` from now with a full allowance.
    void set_plan(const std::string& uid, Plan plan, int period_days = 30);

    // Forgets idempotency keys older than two days.
    void purge_keys();

  private:
    Quota ensure(pqxx::transaction_base& tx, const std::string& uid, const std::string& email);
    long long allowance(Plan plan) const;

    Database& db_;
    const ServerConfig& config_;
    std::string instance_;
};

}  // namespace norvale::server
