#pragma once
// The machine's network interfaces with their IPv4 addresses, and the choice of
// the one a page for other devices in the room is bound to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::net {

struct NetInterface {
    std::string name;     // "wlan0"
    std::string address;  // "192.168.1.23"
    bool loopback = false;
};

// Interfaces that are up, one entry per IPv4 address, in the system's order.
std::vector<NetInterface> list_ipv4_interfaces();

// The entry whose name or address is `preferred` when there is one; else the
// first that other devices can reach, a private address (10/8, 172.16/12,
// 192.168/16) before any other and a link-local one (169.254/16) last; none
// when only loopback is left. Never "all interfaces".
std::optional<NetInterface> choose_interface(const std::vector<NetInterface>& interfaces,
                                             std::string_view preferred = {});

}  // namespace norvale::net
