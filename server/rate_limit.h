#pragma once
// Requests a minute per key (user or client address), counted in fixed
// one-minute windows by this instance alone: with N instances behind a load
// balancer a client can reach up to N times the limit.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norvale::server {

class RateLimiter {
  public:
    explicit RateLimiter(int per_minute) : per_minute_(per_minute) {}
    // True when the request may go ahead (and counts it).
    bool allow(const std::string& key,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        int count = 0;
    };
    int per_minute_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace norvale::server
