/*
 * Works out which address a request came from when proxies may stand in between. Addresses of both
 * families become 16 bytes in parse_ip, so AddressRanges can compare them as bit prefixes.
 * client_address first checks the peer against the trusted ranges, then has forwarded_entries cut
 * the header into nodes and walks them from the right. Results pass through ip_text, so one
 * address has one spelling, except for a peer that can't be parsed, which is returned as given.
 */
#include "server/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace norvale::server {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits at `sep` outside double quotes.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // The pieces are views into s, which must outlive them. There is at least one piece, even for
    // empty input.
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A quote after a backslash is part of the quoted text and doesn't end it.
        if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
        if (s[i] == sep && !quoted) {
            out.push_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    out.push_back(s.substr(from));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A node as proxies write it: "192.0.2.7", "192.0.2.7:4711", "2001:db8::1",
// "[2001:db8::1]" or "[2001:db8::1]:4711".
std::optional<IpAddress> parse_node(std::string_view node) {
    node = trim(node);
    if (!node.empty() && node.front() == '[') {
        const auto close = node.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return parse_ip(node.substr(1, close - 1));
    }
    // A single colon can only separate an IPv4 address from its port, since an IPv6 address has at
    // least two.
    if (std::count(node.begin(), node.end(), ':') == 1) node = node.substr(0, node.find(':'));
    return parse_ip(node);
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    // inet_pton needs a terminating NUL, which a string_view doesn't promise.
    const std::string s(text);
    IpAddress ip{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        ip[10] = ip[11] = 0xff;
        std::copy(v4, v4 + 4, ip.begin() + 12);
        return ip;
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
    return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN] = {};
    if (std::equal(mapped, mapped + 12, ip.begin()))
        inet_ntop(AF_INET, ip.data() + 12, out, sizeof out);
    else
        inet_ntop(AF_INET6, ip.data(), out, sizeof out);
    return out;
}

bool AddressRanges::add(std::string_view text) {
    text = trim(text);
    const auto slash = text.find('/');
    const auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return false;
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    int bits = 128;
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        int n = -1;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size() || n < 0 ||
            n > (v4 ? 32 : 128))
            return false;
        bits = v4 ? 96 + n : n;
    }
    ranges_.push_back({*ip, bits});
    return true;
}

bool AddressRanges::contains(const IpAddress& ip) const {
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
        const int whole = r.bits / 8, rest = r.bits % 8;
        if (!std::equal(ip.begin(), ip.begin() + whole, r.base.begin())) return false;
        // This also keeps a full 128-bit range from indexing byte 16, one past the end.
        if (rest == 0) return true;
        const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (ip[static_cast<std::size_t>(whole)] & mask) ==
               (r.base[static_cast<std::size_t>(whole)] & mask);
    });
}

std::vector<std::string> forwarded_entries(std::string_view value, ForwardedHeader header) {
    std::vector<std::string> out;
    // Without this, split would turn a blank header into one empty entry.
    if (trim(value).empty()) return out;
    for (const auto element : split(value, ',')) {
        if (header == ForwardedHeader::x_forwarded_for) {
            out.emplace_back(trim(element));
            continue;
        }
        std::string node;  // an element without for= can't be followed
        for (const auto pair : split(element, ';')) {
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || !iequals(trim(pair.substr(0, eq)), "for")) continue;
            auto v = trim(pair.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            node.clear();
            for (std::size_t i = 0; i < v.size(); ++i)
                if (v[i] != '\\' || i + 1 == v.size()) node += v[i];
        }
        // An element without for= still goes in, as an empty string. It holds its place in the
        // chain, so client_address stops there instead of stepping over a hop.
        out.push_back(std::move(node));
    }
    return out;
}

std::string client_address(std::string_view peer, std::string_view forwarded,
                           const ProxyTrust& trust) {
    const auto peer_ip = parse_ip(peer);
    const std::string peer_text = peer_ip ? ip_text(*peer_ip) : std::string(peer);
    if (!peer_ip || !trust.trusted.contains(*peer_ip)) return peer_text;
    const auto chain = forwarded_entries(forwarded, trust.header);
    std::optional<IpAddress> last;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto ip = parse_node(*it);
        if (!ip) return last ? ip_text(*last) : peer_text;
        if (!trust.trusted.contains(*ip)) return ip_text(*ip);
        last = ip;
    }
    // Every hop is trusted: the chain's first one is the client.
    return last ? ip_text(*last) : peer_text;
}

}  // namespace norvale::server
