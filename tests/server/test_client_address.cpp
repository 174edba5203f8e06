// The client's address behind reverse proxies: which peers may name it, and
// how a forwarded chain is read.

#include <gtest/gtest.h>

#include "server/client_address.h"
#include "server/config.h"

namespace norvale::server {
namespace {

ProxyTrust trust(std::initializer_list<const char*> ranges,
                 ForwardedHeader header = ForwardedHeader::x_forwarded_for) {
    ProxyTrust t;
    t.header = header;
    for (const char* r : ranges) EXPECT_TRUE(t.trusted.add(r)) << r;
    return t;
}

TEST(ClientAddress, RangesMatchAddressesAndPrefixes) {
    const auto t = trust({"10.0.0.0/8", "192.0.2.7", "2001:db8::/33", "::1"});
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.255.1.2", true},
        {"11.0.0.1", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"::ffff:10.1.1.1", true},  // a dual-stack socket's form of IPv4
        {"2001:db8:7fff::1", true},
        {"2001:db8:8000::1", false},
        {"::1", true},
        {"::2", false},
    };
    for (const auto& [address, in] : cases)
        EXPECT_EQ(t.trusted.contains(*parse_ip(address)), in) << address;
    AddressRanges r;
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "host",
                            "10.0.0.300", "10.0.0.0/-1"})
        EXPECT_FALSE(r.add(bad)) << bad;
    EXPECT_TRUE(r.empty());
    ASSERT_TRUE(r.add("0.0.0.0/0"));
    EXPECT_TRUE(r.contains(*parse_ip("203.0.113.9")));
    EXPECT_FALSE(r.contains(*parse_ip("2001:db8::1")));  // an IPv4 range holds no IPv6
}

TEST(ClientAddress, TheRightMostUntrustedHopIsTheClient) {
    const auto t = trust({"127.0.0.2", "10.0.0.0/8"});
    struct Case {
        const char* peer;
        const char* header;
        const char* client;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "203.0.113.9", "203.0.113.9"},
        // A client's own entries are on the left; the proxy appended the real one.
        {"127.0.0.2", "6.6.6.6, 203.0.113.9", "203.0.113.9"},
        // Inner proxies of ours are skipped.
        {"127.0.0.2", "6.6.6.6, 203.0.113.9, 10.1.2.3", "203.0.113.9"},
        {"127.0.0.2", "10.0.0.5, 10.1.2.3", "10.0.0.5"},  // all ours: the first
        {"127.0.0.2", "203.0.113.9:4711", "203.0.113.9"},
        {"127.0.0.2", "[2001:db8::9]:4711", "2001:db8::9"},
        {"127.0.0.2", "2001:db8::9", "2001:db8::9"},
        {"127.0.0.2", "", "127.0.0.2"},
        {"127.0.0.2", "unknown", "127.0.0.2"},
        {"127.0.0.2", "203.0.113.9, unknown, 10.1.2.3", "10.1.2.3"},
        // Not a trusted peer: whatever it says, its own address counts.
        {"127.0.0.1", "203.0.113.9", "127.0.0.1"},
        {"::ffff:127.0.0.1", "203.0.113.9", "127.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client_address(c.peer, c.header, t), c.client) << c.peer << " / " << c.header;
}

TEST(ClientAddress, ForwardedElementsAreRead) {
    const auto t = trust({"127.0.0.2"}, ForwardedHeader::forwarded);
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"for=203.0.113.9", "203.0.113.9"},
        {"for=6.6.6.6;proto=https, For=\"203.0.113.9:80\";by=127.0.0.2", "203.0.113.9"},
        {"proto=http;for=\"[2001:db8::9]:4711\"", "2001:db8::9"},
        {"for=203.0.113.9, by=127.0.0.2", "127.0.0.2"},  // an element without for=
        {"for=_hidden", "127.0.0.2"},
    };
    for (const auto& [header, client] : cases)
        EXPECT_EQ(client_address("127.0.0.2", header, t), client) << header;
    EXPECT_EQ(forwarded_entries("for=a, for=\"b;c\";x=y", ForwardedHeader::forwarded),
              (std::vector<std::string>{"a", "b;c"}));
    // The other header is not read at all.
    EXPECT_EQ(client_address("127.0.0.2", "203.0.113.9", trust({"127.0.0.2"})), "203.0.113.9");
    EXPECT_EQ(client_address("127.0.0.2", "for=203.0.113.9", trust({"127.0.0.2"})), "127.0.0.2");
}

TEST(ClientAddress, TheSettingsAreChecked) {
    ServerConfig c = parse_config(
        R"({"trusted_proxies": ["127.0.0.2", "10.0.0.0/8"], "forwarded_header": "Forwarded"})");
    c.database_url = "postgresql:///x";
    c.firebase_project_id = "p";
    EXPECT_NO_THROW(validate(c));
    const auto t = proxy_trust(c);
    EXPECT_EQ(t.header, ForwardedHeader::forwarded);
    EXPECT_TRUE(t.trusted.contains(*parse_ip("10.9.9.9")));
    EXPECT_TRUE(proxy_trust(ServerConfig{}).trusted.empty());  // none by default
    c.trusted_proxies.push_back("proxy.example");
    EXPECT_THROW(validate(c), ConfigError);
    c.trusted_proxies.pop_back();
    c.forwarded_header = "X-Real-IP";
    EXPECT_THROW(validate(c), ConfigError);
}

}  // namespace
}  // namespace norvale::server
