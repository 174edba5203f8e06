#pragma once
// Subscriptions in PostgreSQL, driven by the payment provider's verified
// webhook events. Each event id is stored once in the transaction that applies
// it, so a replayed or concurrent duplicate changes nothing; events that come
// out of order are compared by the state they carry, not by arrival.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "server/config.h"
#include "server/database.h"

namespace norvale::server {

// An event whose shape can't be read (no id, type, time or object).
class BadEvent : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class EventOutcome {
    applied,    // the plan, a subscription or the allowance changed as the event says
    duplicate,  // this event id was stored before
    stale,      // a newer state of the same subscription is already stored
    ignored,    // a type or kind that doesn't concern the plan
    unmatched,  // no account belongs to the event's customer
};
const char* outcome_text(EventOutcome outcome);

class BillingStore {
  public:
    BillingStore(Database& db, const ServerConfig& config);

    // Applies one event (the provider's JSON, signature already verified) and
    // stores its id, all in one transaction. Throws BadEvent, or the
    // database's failure (then nothing is stored and the provider retries).
    EventOutcome apply(const nlohmann::json& event);

    // The provider's customer of the account, if one was made.
    std::optional<std::string> customer(const std::string& uid);
    // Keeps `customer` for the account unless it already has one; answers the
    // one kept (of two made at once, the first stored wins).
    std::string keep_customer(const std::string& uid, const std::string& customer);
    // The provider ever reported a subscription of this account.
    bool has_subscription(const std::string& uid);

  private:
    Database& db_;
    const ServerConfig& config_;
};

}  // namespace norvale::server
