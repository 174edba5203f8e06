/*
 * Creates, looks up and renews broadcast rows and appends numbered captions to them. The state
 * that decides what may be stored, the last sequence number and a token bucket, lives in the
 * database row, not in this process. of_user has to make the row before publish is called. publish
 * judges order and rate inside one SQL statement and looks for the reason only when nothing was
 * stored; after then reads what publish has not yet pruned.
 */
#include "server/broadcasts.h"

#include <openssl/rand.h>

#include <pqxx/pqxx>

#include <array>
#include <cctype>
#include <stdexcept>

namespace norvale::server {
namespace {

constexpr std::size_t CODE_BYTES = 16;
constexpr std::size_t CODE_CHARS = 22;  // 128 bits in base64url, no padding
constexpr const char* B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reads by column name, so a query feeding it must return those in COLUMNS; a NULL in one of them
// makes as() throw.
Broadcast broadcast_of(const pqxx::row& r) {
    Broadcast b;
    b.id = r["id"].as<long long>();
    b.uid = r["uid"].as<std::string>();
    b.code = r["code"].as<std::string>();
    b.last_seq = r["last_seq"].as<long long>();
    b.live = r["live"].as<bool>();
    return b;
}

constexpr const char* COLUMNS = "id, uid, code, last_seq, live";

}  // namespace

// These words go into the kind column and the SQL below compares with 'end', so changing one means
// changing queries and stored rows too.
std::string kind_text(CaptionKind kind) {
    switch (kind) {
        case CaptionKind::line:
            return "line";
        case CaptionKind::partial:
            return "partial";
        case CaptionKind::clear:
            return "clear";
        case CaptionKind::end:
            return "end";
    }
    return "line";
}

std::optional<CaptionKind> kind_of(const std::string& text) {
    // Going through kind_text keeps the spellings in one place. A new kind must join this list, or
    // after delivers its rows as plain lines.
    for (auto k : {CaptionKind::line, CaptionKind::partial, CaptionKind::clear, CaptionKind::end})
        if (kind_text(k) == text) return k;
    return std::nullopt;
}

std::string new_broadcast_code() {
    std::array<unsigned char, CODE_BYTES + 2> bytes{};  // 18 bytes: 24 characters, 22 kept
    // The array starts zeroed, so going on after a failure would hand out a predictable code.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for a broadcast code");
    std::string out;
    // Three bytes are cut into four 6-bit indexes from the top: 0x00 0x10 0x83 gives 0, 1, 2, 3,
    // so "ABCD". The array's length must stay a multiple of 3, or the last round reads past its
    // end.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += B64URL[(v >> s) & 63];
    }
    out.resize(CODE_CHARS);  // the last two characters carry the 16 bits beyond 128
    return out;
}

bool looks_like_code(const std::string& code) {
    if (code.size() != CODE_CHARS) return false;
    for (const unsigned char c : code)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

BroadcastStore::BroadcastStore(Database& db, const ServerConfig& config)
    : db_(db), config_(config) {}

Broadcast BroadcastStore::of_user(const std::string& uid) {
    Broadcast b;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        // When two first calls race, the conflict clause lets one row win and the SELECT returns
        // it to both. For an existing user the new code is dropped. The bucket starts full.
        tx.exec_params(
            "INSERT INTO broadcasts (uid, code, tokens) VALUES ($1, $2, $3) "
            "ON CONFLICT (uid) DO NOTHING",
            uid, new_broadcast_code(), static_cast<double>(config_.broadcast_burst));
        b = broadcast_of(tx.exec_params1(
            std::string("SELECT ") + COLUMNS + " FROM broadcasts WHERE uid = $1", uid));
        tx.commit();
    });
    return b;
}

Broadcast BroadcastStore::renew(const std::string& uid) {
    // The row must exist by now: exec_params1 throws when the UPDATE returns none.
    of_user(uid);
    Broadcast b;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        b = broadcast_of(tx.exec_params1(
            std::string("UPDATE broadcasts SET code = $2, renewed_at = now() WHERE uid = $1 "
                        "RETURNING ") +
                COLUMNS,
            uid, new_broadcast_code()));
        // PostgreSQL delivers notifications at commit, so a listener can't hear of a renewal
        // before the new code is visible, nor of one rolled back.
        tx.exec_params("SELECT pg_notify($1, $2)", BROADCAST_CHANNEL,
                       std::to_string(b.id) + " renew");
        tx.commit();
    });
    return b;
}

std::optional<Broadcast> BroadcastStore::by_code(const std::string& code) {
    if (!looks_like_code(code)) return std::nullopt;
    std::optional<Broadcast> b;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        const auto r = tx.exec_params(
            std::string("SELECT ") + COLUMNS + " FROM broadcasts WHERE code = $1", code);
        if (!r.empty()) b = broadcast_of(r[0]);
    });
    return b;
}

std::optional<Broadcast> BroadcastStore::by_id(long long id) {
    std::optional<Broadcast> b;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        const auto r =
            tx.exec_params(std::string("SELECT ") + COLUMNS + " FROM broadcasts WHERE id = $1", id);
        if (!r.empty()) b = broadcast_of(r[0]);
    });
    return b;
}

PublishOutcome BroadcastStore::publish(const std::string& uid, long long seq,
                                       const std::string& lang, CaptionKind kind,
                                       const std::string& data) {
    PublishOutcome out;
    db_.with([&](pqxx::connection_base& c) {
        // The UPDATE yields a row only for the next seq with a whole token available; without it
        // the insert, delete and notify have nothing to work on. With burst 10, rate 2 and 0.5
        // tokens left a second ago, the bucket holds 2.5 and keeps 1.5. A refused caption leaves
        // tokens_at alone, so the refill goes on counting. An end clears live, and a later caption
        // sets it again.
        pqxx::work tx(c);
        // The bucket refills at the rate up to the burst; a caption takes one.
        const auto stored = tx.exec_params(
            "WITH b AS ("
            " UPDATE broadcasts SET"
            "  tokens = least($6::float8, tokens + extract(epoch FROM now() - tokens_at) * $7) - 1,"
            "  tokens_at = now(), last_seq = $2, live = ($4 <> 'end')"
            " WHERE uid = $1 AND last_seq = $2 - 1"
            "  AND least($6::float8, tokens + extract(epoch FROM now() - tokens_at) * $7) >= 1"
            " RETURNING id),"
            " ins AS (INSERT INTO broadcast_captions (broadcast, seq, lang, kind, data)"
            "  SELECT id, $2, $3, $4, $5 FROM b RETURNING broadcast),"
            " del AS (DELETE FROM broadcast_captions"
            "  WHERE broadcast = (SELECT id FROM b) AND seq <= $2 - $8)"
            " SELECT pg_notify($9, id || ' ' || $2) FROM b",
            uid, seq, lang, kind_text(kind), data, static_cast<double>(config_.broadcast_burst),
            config_.broadcast_captions_per_sec, static_cast<long long>(config_.broadcast_keep),
            BROADCAST_CHANNEL);
        if (!stored.empty()) {
            out = {PublishResult::stored, seq};
        } else {
            const auto r = tx.exec_params("SELECT last_seq FROM broadcasts WHERE uid = $1", uid);
            if (r.empty()) throw std::logic_error("publish before the broadcast was made");
            out.last_seq = r[0][0].as<long long>();
            // With last_seq 7, seq 7 is repeated and 9 is a gap; 8 was in order, so the bucket
            // must have refused it.
            out.result = seq <= out.last_seq      ? PublishResult::repeated
                         : seq > out.last_seq + 1 ? PublishResult::gap
                                                  : PublishResult::rate_limited;
        }
        tx.commit();
    });
    return out;
}

std::vector<StoredCaption> BroadcastStore::after(long long broadcast, long long after_seq,
                                                 const std::string& lang, std::size_t limit) {
    std::vector<StoredCaption> out;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        // One numbering runs through all languages, so the numbers returned for one may skip.
        // Pruned captions are absent without any sign.
        const auto rows = tx.exec_params(
            "SELECT seq, lang, kind, data FROM broadcast_captions"
            " WHERE broadcast = $1 AND seq > $2 AND (lang = $3 OR kind = 'end')"
            " ORDER BY seq LIMIT $4",
            broadcast, after_seq, lang, static_cast<long long>(limit));
        for (const auto& r : rows)
            out.push_back({r[0].as<long long>(), r[1].as<std::string>(),
                           kind_of(r[2].as<std::string>()).value_or(CaptionKind::line),
                           r[3].as<std::string>()});
    });
    return out;
}

std::vector<std::string> BroadcastStore::languages(long long broadcast) {
    std::vector<std::string> out;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        // Ends carry no language, so the empty one is left out. The order of the result is
        // unspecified.
        for (const auto& r : tx.exec_params(
                 "SELECT DISTINCT lang FROM broadcast_captions WHERE broadcast = $1 AND lang <> ''",
                 broadcast))
            out.push_back(r[0].as<std::string>());
    });
    return out;
}

}  // namespace norvale::server
