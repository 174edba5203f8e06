/*
 * Picks a service's base URL from the environment or the fallback; either loses its trailing
 * slashes, "host//" becoming "host".
 */
#include "net/endpoints.h"

#include <cstdlib>

namespace norvale::net {

std::string service_url(const char* env_name, std::string_view fallback) {
    const char* value = std::getenv(env_name);
    std::string url = (value && *value) ? std::string(value) : std::string(fallback);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace norvale::net
