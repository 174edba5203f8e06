#include "server/rate_limit.h"

namespace norvale::server {

bool RateLimiter::allow(const std::string& key, std::chrono::steady_clock::time_point now) {
    constexpr auto WINDOW = std::chrono::minutes(1);
    constexpr std::size_t SWEEP_AT = 100000;  // keys kept before old windows are dropped
    std::lock_guard lock(mutex_);
    if (windows_.size() >= SWEEP_AT)
        std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= WINDOW; });
    auto& w = windows_[key];
    if (w.count == 0 || now - w.start >= WINDOW) {
        w.start = now;
        w.count = 0;
    }
    if (w.count >= per_minute_) return false;
    ++w.count;
    return true;
}

}  // namespace norvale::server
