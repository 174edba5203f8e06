#include "server/rate_limit.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <cmath>

#include "server/log.h"

namespace norvale::server {
namespace {

constexpr int SLICES = 20;
constexpr auto OFFLINE_SLICE = std::chrono::seconds(5);
constexpr std::size_t SWEEP_AT = 100000;  // keys kept before ended windows are dropped

}  // namespace

RateLimiter::RateLimiter(Database& db, std::string kind, int per_minute)
    : db_(db),
      kind_(std::move(kind)),
      per_minute_(per_minute),
      slice_(std::max(1, per_minute / SLICES)) {
    // The row is locked for the update, so concurrent claims add up in turn.
    db_.prepare(
        "rate_claim",
        "INSERT INTO rate_windows AS r (key, win, used, granted) "
        "VALUES ($1, floor(extract(epoch FROM now()) / 60)::bigint, LEAST($2::int, $3::int), "
        "LEAST($2::int, $3::int)) "
        "ON CONFLICT (key, win) DO UPDATE SET "
        "granted = GREATEST(0, LEAST(r.used + $2::int, $3::int) - r.used), "
        "used = GREATEST(r.used, LEAST(r.used + $2::int, $3::int)) "
        "RETURNING r.granted, ((r.win + 1) * 60 - extract(epoch FROM now()))::float8");
}

long RateLimiter::claims() const {
    return claims_;
}

RateLimiter::Claim RateLimiter::claim(const std::string& key) {
    Claim c;
    db_.with([&](pqxx::connection_base& conn) {
        const auto r = pqxx::nontransaction(conn).exec_prepared("rate_claim", kind_ + ":" + key,
                                                                slice_, per_minute_);
        c.granted = r.at(0)[0].as<int>();
        c.window_left_sec = r.at(0)[1].as<double>();
    });
    return c;
}

void RateLimiter::purge(Database& db) {
    db.with([](pqxx::connection_base& c) {
        pqxx::nontransaction(c).exec(
            "DELETE FROM rate_windows WHERE win < floor(extract(epoch FROM now()) / 60) - 1");
    });
}

std::shared_ptr<RateLimiter::Entry> RateLimiter::entry(const std::string& key,
                                                       std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= SWEEP_AT)
        std::erase_if(entries_, [&](const auto& kv) { return kv.second->ends <= now; });
    auto& e = entries_[key];
    if (!e) e = std::make_shared<Entry>();
    return e;
}

RateDecision RateLimiter::allow(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    const auto e = entry(key, now);
    std::lock_guard lock(e->mutex);
    if (now < e->ends) {
        if (e->budget > 0) {
            --e->budget;
            return {};
        }
        if (e->exhausted) {
            const auto left = std::chrono::duration<double>(e->ends - now).count();
            return {false, std::max(1, static_cast<int>(std::ceil(left)))};
        }
    }
    Claim c;
    try {
        ++claims_;
        c = claim(key);
    } catch (const DatabaseUnavailable& err) {
        log_event("warn", "rate_limit_offline", {{"detail", err.what()}});
        e->ends = now + OFFLINE_SLICE;
        e->budget = slice_ - 1;
        e->exhausted = false;
        return {};
    }
    e->ends = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(c.window_left_sec));
    e->exhausted = c.granted < slice_;
    if (c.granted == 0) return {false, std::max(1, static_cast<int>(std::ceil(c.window_left_sec)))};
    e->budget = c.granted - 1;
    return {};
}

}  // namespace norvale::server
