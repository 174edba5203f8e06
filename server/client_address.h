#pragma once
// The client's address behind reverse proxies. Only a peer in the trusted
// ranges may name the client: then the forwarded chain is read from the right
// and the first entry that is not itself a trusted proxy is the client. Anyone
// else's forwarded headers are ignored, so a client can't pick its own address.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::server {

// IPv4 addresses are kept as IPv4-mapped IPv6 ones, so one range type serves both.
using IpAddress = std::array<unsigned char, 16>;

// "192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"; nullopt for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);
// The canonical text: dotted for IPv4 (also when it came IPv4-mapped).
std::string ip_text(const IpAddress& ip);

enum class ForwardedHeader { x_forwarded_for, forwarded };

class AddressRanges {
  public:
    // An address or a CIDR range ("10.0.0.0/8", "fd00::/8"); false when malformed.
    bool add(std::string_view text);
    bool contains(const IpAddress& ip) const;
    bool empty() const { return ranges_.empty(); }

  private:
    struct Range {
        IpAddress base;
        int bits;
    };
    std::vector<Range> ranges_;
};

struct ProxyTrust {
    AddressRanges trusted;
    ForwardedHeader header = ForwardedHeader::x_forwarded_for;
};

// `peer`: the TCP peer's address; `forwarded`: the chosen header's value (its
// repeats joined with ","). An entry that can't be read ("unknown", an
// obfuscated name) can't be followed: the nearest trusted hop's address stands.
std::string client_address(std::string_view peer, std::string_view forwarded,
                           const ProxyTrust& trust);

// The chain's node addresses as sent, left to right (exposed for tests).
std::vector<std::string> forwarded_entries(std::string_view value, ForwardedHeader header);

}  // namespace norvale::server
