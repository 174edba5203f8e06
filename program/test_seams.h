#pragma once
// The real executable's test seams, read from the environment here only, for
// end-to-end tests that must not wait production periods.

#include <chrono>
#include <cstdlib>

namespace norvale {

// The environment variable `name` in milliseconds when it is set and shorter
// than `production`, else `production` (a period can only be shortened, so
// metering can't be stretched this way).
inline std::chrono::milliseconds shortened_period(const char* name,
                                                  std::chrono::milliseconds production) {
    const char* v = std::getenv(name);
    if (!v || !*v) return production;
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end != '\0' || ms <= 0 || ms >= production.count()) return production;
    return std::chrono::milliseconds(ms);
}

}  // namespace norvale
