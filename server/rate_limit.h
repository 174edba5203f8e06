#pragma once
// Requests a minute per key (a user or a client address), counted in fixed
// one-minute windows of the database's clock, shared by every instance.
//
// An instance claims a slice of a key's window at a time (a twentieth of the
// limit) and spends it on its own, so a request costs a round trip only once
// per slice. Slices never add up past the limit: across all instances no
// window accepts more than the limit. A slice one instance has not spent is
// lost to the others, so behind N instances a client may be refused up to
// (N - 1) slices early (5 % of the limit per further instance).
// While the database can't be reached, an instance grants itself a slice
// every few seconds instead, so calls that don't need the database go on.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/database.h"

namespace norvale::server {

struct RateDecision {
    bool allowed = true;
    int retry_after_sec = 0;  // when refused: until the window ends
};

class RateLimiter {
  public:
    // `kind` keeps the key spaces of different limits apart in the table.
    RateLimiter(Database& db, std::string kind, int per_minute);

    RateDecision allow(const std::string& key);

    // Round trips made so far (benchmarks and tests).
    long claims() const;

    // Forgets the windows before the previous one.
    static void purge(Database& db);

  private:
    // One claim of up to a slice from the key's current window: what it got
    // and the seconds left in the window.
    struct Claim {
        int granted = 0;
        double window_left_sec = 60;
    };
    Claim claim(const std::string& key);

    struct Entry {
        std::mutex mutex;
        std::chrono::steady_clock::time_point ends{};
        int budget = 0;
        bool exhausted = false;  // the window is spent everywhere
    };
    std::shared_ptr<Entry> entry(const std::string& key, std::chrono::steady_clock::time_point now);

    Database& db_;
    std::string kind_;
    int per_minute_;
    int slice_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
    std::atomic<long> claims_{0};
};

}  // namespace norvale::server
