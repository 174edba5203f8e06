#pragma once
// The broadcaster's routes: its broadcast's code (made on first use, renewed on
// request) and the captions it publishes, each numbered so a publisher that
// reconnects resends from the last one the server stored.

#include "server/broadcast_hub.h"
#include "server/broadcasts.h"
#include "server/config.h"
#include "server/http.h"
#include "server/id_token.h"

namespace norvale::server {

// Captions in one publish request at most.
inline constexpr std::size_t MAX_PUBLISH_BATCH = 64;

class BroadcastApi {
  public:
    BroadcastApi(const ServerConfig& config, BroadcastStore& store);

    // GET /api/broadcast and POST /api/broadcast/renew:
    // {"code", "path", "seq", "live"}, seq the last caption stored.
    HttpOut get(const VerifiedUser& user);
    HttpOut renew(const VerifiedUser& user);
    // POST /api/broadcast/captions {"code"?, "captions": [{"seq", "lang", "kind", ...}]}:
    // stored in order up to the first refused; the answer's "seq" is the last
    // one stored, from which the publisher goes on.
    HttpOut publish(const HttpIn& in, const VerifiedUser& user);

    // The viewers' routes, without sign-in: GET /v/<code>/ (the phone page) and
    // GET /v/<code>/events?lang=xx (its event stream, Last-Event-ID honoured).
    // nullopt: not a viewer's route.
    std::optional<HttpOut> viewer(const HttpIn& in);
    // Where this instance's viewers are fed from; none: streams answer 503.
    void set_hub(BroadcastHub* hub) { hub_ = hub; }

  private:
    const ServerConfig& config_;
    HttpOut page(const Broadcast& b);
    HttpOut events(const HttpIn& in, const Broadcast& b);
    std::vector<std::string> languages(const Broadcast& b);

    BroadcastStore& store_;
    BroadcastHub* hub_ = nullptr;
};

}  // namespace norvale::server
