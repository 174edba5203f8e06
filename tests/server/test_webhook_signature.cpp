// The payment provider's webhook signature: HMAC-SHA256 over "t.body", any of
// several v1 values under any of several secrets, within a tolerance.

#include <gtest/gtest.h>

#include "server/webhook_signature.h"

namespace norvale::server {
namespace {

constexpr std::int64_t NOW = 1700000000;
const std::string BODY = R"({"id":"evt_1"})";

TEST(WebhookSignature, MatchesAnHmacMadeElsewhere) {
    // openssl dgst -sha256 -hmac whsec_test over '1700000000.{"id":"evt_1"}'
    EXPECT_EQ(webhook_signature("whsec_test", NOW, BODY),
              "c89214b5b5da833daed6f0b8c5bb6bd58cea9022bd80ccc78230f3942d632925");
}

TEST(WebhookSignature, Cases) {
    const auto sig = [](const std::string& secret, std::int64_t t, const std::string& body) {
        return webhook_signature(secret, t, body);
    };
    const auto t = std::to_string(NOW);
    const std::string good = sig("whsec_new", NOW, BODY);
    std::string flipped = good;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string header;
        std::string body;
        SignatureCheck expected;
    };
    const std::vector<Case> cases = {
        {"good", "t=" + t + ",v1=" + good, BODY, SignatureCheck::ok},
        {"blanks and other schemes around it", " t=" + t + " , v0=abc , v1=" + good, BODY,
         SignatureCheck::ok},
        {"the old secret during a rotation", "t=" + t + ",v1=" + sig("whsec_old", NOW, BODY), BODY,
         SignatureCheck::ok},
        {"one of several v1", "t=" + t + ",v1=" + flipped + ",v1=" + good, BODY,
         SignatureCheck::ok},
        {"a secret we don't have", "t=" + t + ",v1=" + sig("whsec_other", NOW, BODY), BODY,
         SignatureCheck::mismatch},
        {"one hex digit changed", "t=" + t + ",v1=" + flipped, BODY, SignatureCheck::mismatch},
        {"body changed by one byte", "t=" + t + ",v1=" + good, R"({"id":"evt_2"})",
         SignatureCheck::mismatch},
        {"signed for another time", "t=" + std::to_string(NOW - 1) + ",v1=" + good, BODY,
         SignatureCheck::mismatch},
        {"a prefix of the signature", "t=" + t + ",v1=" + good.substr(0, 32), BODY,
         SignatureCheck::mismatch},
        {"stale timestamp",
         "t=" + std::to_string(NOW - 301) + ",v1=" + sig("whsec_new", NOW - 301, BODY), BODY,
         SignatureCheck::stale},
        {"timestamp far ahead",
         "t=" + std::to_string(NOW + 301) + ",v1=" + sig("whsec_new", NOW + 301, BODY), BODY,
         SignatureCheck::stale},
        {"just inside the tolerance",
         "t=" + std::to_string(NOW - 300) + ",v1=" + sig("whsec_new", NOW - 300, BODY), BODY,
         SignatureCheck::ok},
        {"no header", "", BODY, SignatureCheck::malformed},
        {"no timestamp", "v1=" + good, BODY, SignatureCheck::malformed},
        {"no v1", "t=" + t + ",v0=" + good, BODY, SignatureCheck::malformed},
        {"timestamp not a number", "t=17e8,v1=" + good, BODY, SignatureCheck::malformed},
        {"huge header", "t=" + t + ",v1=" + good + std::string(5000, ','), BODY,
         SignatureCheck::malformed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify_webhook_signature(c.header, c.body, {"whsec_old", "whsec_new"},
                                           std::chrono::seconds(300), NOW),
                  c.expected)
            << c.name;
}

}  // namespace
}  // namespace norvale::server
