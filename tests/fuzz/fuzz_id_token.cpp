// ID-token verification on any input. The first byte picks the way in: the
// input as a token (outside and inside emulator mode), or its two lines as the
// header and the claims of a token signed with the published key, so the
// claim checks behind the signature are reached too. Any outcome but a user
// with a subject or a TokenError is a finding.
#include <cstdlib>

#include "server/id_token.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/server/token_forge.h"

using namespace norvale;

namespace {

constexpr long long NOW = 1'800'000'000;

struct Verifiers {
    test::SigningKey key;
    server::CertificateCache certs{"https://certs.invalid", [this](const std::string&) {
                                       return server::CertAnswer{
                                           200, nlohmann::json{{"k1", key.cert_pem()}}.dump(),
                                           "max-age=3600"};
                                   }};
    server::TokenVerifier strict{"demo-norvale", certs, false};
    server::TokenVerifier emulator{"demo-norvale", certs, true};
    Verifiers() {
        strict.now = [] { return NOW; };
        emulator.now = [] { return NOW; };
    }
};

void check(const server::TokenVerifier& v, std::string_view token) {
    try {
        const auto user = v.verify(token);
        if (user.uid.empty() || user.uid.size() > 128) std::abort();
    } catch (const server::TokenError& e) {
        if (e.code != "invalid_token" && e.code != "missing_token") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Verifiers v;
    if (size == 0) return 0;
    const auto text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            check(v.strict, text);
            break;
        case 1:
            check(v.emulator, text);
            break;
        default: {
            const auto parts = fuzz::lines_of(text);
            const std::string header(parts[0]);
            const std::string claims(parts.size() > 1 ? parts[1] : std::string_view{});
            const auto signed_part = test::b64url(header) + "." + test::b64url(claims);
            check(v.strict, signed_part + "." + test::b64url(v.key.sign(signed_part)));
        }
    }
    return 0;
}
