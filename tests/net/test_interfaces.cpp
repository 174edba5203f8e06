// Which interface the page for the room is bound to, and the listing it chooses from.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/interfaces.h"

namespace norvale::net {
namespace {

TEST(ChooseInterface, Table) {
    const NetInterface lo{"lo", "127.0.0.1", true};
    const NetInterface link_local{"eth1", "169.254.3.4", false};
    const NetInterface public_ip{"eth2", "203.0.113.7", false};
    const NetInterface cgnat{"tailscale0", "100.64.1.2", false};
    const NetInterface home{"wlan0", "192.168.1.23", false};
    const NetInterface office{"eth0", "10.1.2.3", false};
    const NetInterface campus{"eth3", "172.20.0.5", false};
    const NetInterface not_private{"eth4", "172.32.0.5", false};
    struct Case {
        std::vector<NetInterface> list;
        std::string preferred;
        std::optional<std::string> chosen;  // by address
    };
    const std::vector<Case> cases = {
        {{}, "", std::nullopt},
        {{lo}, "", std::nullopt},   // nobody else could reach it
        {{lo}, "lo", "127.0.0.1"},  // asked for by name
        {{lo, home}, "", "192.168.1.23"},
        {{lo, link_local, public_ip, home}, "", "192.168.1.23"},
        {{lo, cgnat, office}, "", "10.1.2.3"},
        {{lo, not_private, campus}, "", "172.20.0.5"},
        {{lo, link_local, public_ip}, "", "203.0.113.7"},
        {{lo, link_local}, "", "169.254.3.4"},
        {{lo, home, office}, "", "192.168.1.23"},  // the system's order among equals
        {{lo, home, office}, "eth0", "10.1.2.3"},
        {{lo, home, office}, "10.1.2.3", "10.1.2.3"},
        {{lo, home, office}, "eth9", "192.168.1.23"},  // gone: the best one left
        {{lo, {"any", "0.0.0.0", false}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred + " among " + std::to_string(c.list.size()));
        const auto got = choose_interface(c.list, c.preferred);
        ASSERT_EQ(got.has_value(), c.chosen.has_value());
        if (got) {
            EXPECT_EQ(got->address, *c.chosen);
        }
    }
}

TEST(ListInterfaces, HoldsLoopbackWithItsAddressAndOnlyIpv4) {
    const auto all = list_ipv4_interfaces();
    const auto lo = std::find_if(all.begin(), all.end(),
                                 [](const NetInterface& i) { return i.address == "127.0.0.1"; });
    ASSERT_NE(lo, all.end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_FALSE(lo->name.empty());
    for (const auto& i : all) EXPECT_EQ(i.address.find(':'), std::string::npos) << i.address;
}

}  // namespace
}  // namespace norvale::net
