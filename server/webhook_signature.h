#pragma once
// The payment provider's webhook signature: a header "t=<unix time>,v1=<hex>,
// v1=<hex>..." where each v1 is HMAC-SHA256 over "<t>.<raw body>" with an
// endpoint's signing secret, as Stripe documents it. Several v1 values and
// several secrets cover a secret's rotation.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::server {

enum class SignatureCheck {
    ok,
    malformed,  // no timestamp or no v1 signature
    stale,      // timestamp outside the tolerance
    mismatch,   // no v1 matches any secret
};

// Accepts when one v1 of the header equals the HMAC of "<t>.<body>" under one
// of `secrets` (compared in constant time) and t lies within `tolerance` of
// `now_sec` on either side.
SignatureCheck verify_webhook_signature(std::string_view header, std::string_view body,
                                        const std::vector<std::string>& secrets,
                                        std::chrono::seconds tolerance, std::int64_t now_sec);

// Lower-case hex HMAC-SHA256 of "<timestamp>.<body>" under `secret`.
std::string webhook_signature(const std::string& secret, std::int64_t timestamp,
                              std::string_view body);

const char* signature_check_text(SignatureCheck check);

}  // namespace norvale::server
