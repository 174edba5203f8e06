#pragma once
// The backend's endpoints: identity, accounts and captioning time, recognizer
// keys, translation, subscriptions, the version announcement, health. Each call is blocking
// and safe from many threads at once.

#include <atomic>
#include <memory>

#include "server/accounts.h"
#include "server/billing.h"
#include "server/config.h"
#include "server/database.h"
#include "server/http.h"
#include "server/id_token.h"
#include "server/providers.h"
#include "server/rate_limit.h"
#include "server/subtitle_jobs.h"

namespace norvale::server {

class Api {
  public:
    Api(const ServerConfig& config, Database& db, TokenVerifier& verifier);

    HttpOut handle(const HttpIn& in);

    // The schema is in place: calls that need the database are served.
    void set_ready(bool ready) { ready_ = ready; }
    AccountStore& accounts() { return accounts_; }
    Billing& billing() { return billing_; }
    RateLimiter& per_user() { return per_user_; }
    RateLimiter& per_address() { return per_address_; }

  private:
    HttpOut route(const HttpIn& in);
    HttpOut authenticated(const HttpIn& in, VerifiedUser& user);
    HttpOut me(const VerifiedUser& user);
    HttpOut heartbeat(const HttpIn& in, const VerifiedUser& user);
    HttpOut stt_token(const VerifiedUser& user);
    HttpOut translate(const HttpIn& in);
    HttpOut version() const;
    HttpOut ready();

    const ServerConfig& config_;
    Database& db_;
    TokenVerifier& verifier_;
    AccountStore accounts_;
    Billing billing_;
    DeepgramKeys deepgram_;
    ChatTranslator chat_;
    SubtitleJobs subtitles_;
    RateLimiter per_user_;
    RateLimiter per_address_;
    std::atomic<bool> ready_{false};
};

}  // namespace norvale::server
