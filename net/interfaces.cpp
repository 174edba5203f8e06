#include "net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace norvale::net {

namespace {

// Lower is better; loopback isn't ranked at all.
int rank(const NetInterface& i) {
    in_addr a{};
    if (::inet_pton(AF_INET, i.address.c_str(), &a) != 1) return 3;
    const std::uint32_t ip = ntohl(a.s_addr);
    const bool is_private =
        (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
    if (is_private) return 0;
    if ((ip >> 16) == ((169u << 8) | 254u)) return 2;
    return 1;
}

}  // namespace

std::vector<NetInterface> list_ipv4_interfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> all(raw, &::freeifaddrs);
    std::vector<NetInterface> out;
    for (const ifaddrs* i = raw; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        out.push_back({i->ifa_name, text, (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

std::optional<NetInterface> choose_interface(const std::vector<NetInterface>& interfaces,
                                             std::string_view preferred) {
    if (!preferred.empty()) {
        for (const auto& i : interfaces)
            if (i.name == preferred || i.address == preferred) return i;
    }
    const NetInterface* best = nullptr;
    for (const auto& i : interfaces) {
        if (i.loopback || i.address == "0.0.0.0") continue;
        if (!best || rank(i) < rank(*best)) best = &i;
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace norvale::net
