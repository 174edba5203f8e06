#pragma once
// Broadcasts in PostgreSQL: one per user, its viewer code, and the last
// captions its publisher sent, numbered by the publisher so a reconnect neither
// loses nor repeats one. Every instance reads and writes the same rows; a
// stored caption is announced with NOTIFY on BROADCAST_CHANNEL as
// "<broadcast id> <seq>", and a renewed code as "<broadcast id> renew".

#include <optional>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/database.h"

namespace norvale::server {

inline constexpr const char* BROADCAST_CHANNEL = "norvale_broadcast";

struct Broadcast {
    long long id = 0;
    std::string uid;
    std::string code;        // a secret of the broadcaster's: never logged
    long long last_seq = 0;  // the publisher's last stored caption
    bool live = false;
};

enum class CaptionKind { line, partial, clear, end };
std::string kind_text(CaptionKind kind);
std::optional<CaptionKind> kind_of(const std::string& text);

struct StoredCaption {
    long long seq = 0;
    std::string lang;  // empty for an end, which every language hears
    CaptionKind kind = CaptionKind::line;
    std::string data;  // the event's JSON as viewers get it
};

enum class PublishResult {
    stored,
    repeated,      // seq already stored: nothing done, the publisher moves on
    gap,           // seq beyond the next: the publisher resends from last_seq + 1
    rate_limited,  // the broadcaster's captions per second are used up
};

struct PublishOutcome {
    PublishResult result = PublishResult::stored;
    long long last_seq = 0;
};

// 128 random bits, base64url without padding (22 characters).
std::string new_broadcast_code();
// The shape of a code (22 base64url characters), checked before any lookup.
bool looks_like_code(const std::string& code);

class BroadcastStore {
  public:
    BroadcastStore(Database& db, const ServerConfig& config);

    // The user's broadcast, made on first use with a fresh code.
    Broadcast of_user(const std::string& uid);
    // A fresh code: the old one finds nothing from now on, on every instance.
    Broadcast renew(const std::string& uid);
    std::optional<Broadcast> by_code(const std::string& code);
    std::optional<Broadcast> by_id(long long id);

    // Stores caption `seq` of the user's broadcast when it is the next one and
    // the rate allows, prunes to the bound, and announces it; one statement.
    PublishOutcome publish(const std::string& uid, long long seq, const std::string& lang,
                           CaptionKind kind, const std::string& data);

    // Captions after `after_seq` for `lang` (ends included), oldest first, at
    // most `limit`.
    std::vector<StoredCaption> after(long long broadcast, long long after_seq,
                                     const std::string& lang, std::size_t limit);

    // The languages of the kept captions.
    std::vector<std::string> languages(long long broadcast);

  private:
    Database& db_;
    const ServerConfig& config_;
};

}  // namespace norvale::server
