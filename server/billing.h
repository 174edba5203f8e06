#pragma once
// The subscription endpoints: checkout and customer-portal pages from the
// payment provider, and its signed webhook that alone changes the plan.

#include "server/accounts.h"
#include "server/billing_store.h"
#include "server/config.h"
#include "server/database.h"
#include "server/http.h"
#include "server/id_token.h"
#include "server/providers.h"

namespace norvale::server {

class Billing {
  public:
    Billing(const ServerConfig& config, Database& db, AccountStore& accounts);

    bool configured() const { return provider_.configured(); }
    // POST /api/checkout: a subscription checkout page, `already_subscribed`
    // for a paid plan.
    HttpOut checkout(const VerifiedUser& user);
    // POST /api/portal: the customer portal, `no_customer` without a subscription.
    HttpOut portal(const VerifiedUser& user);
    // POST /webhooks/billing: a verified event, applied once; 2xx only after
    // its change is committed.
    HttpOut webhook(const HttpIn& in);

    BillingStore& store() { return store_; }

  private:
    std::string customer_for(const VerifiedUser& user);

    const ServerConfig& config_;
    AccountStore& accounts_;
    BillingStore store_;
    PaymentProvider provider_;
};

}  // namespace norvale::server
