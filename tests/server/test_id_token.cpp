// ID-token verification: a table of forged and broken tokens, the certificate
// cache (max-age, unknown key ids), emulator mode, and the fetch over HTTPS.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "server/id_token.h"
#include "standin/server.h"
#include "tests/server/token_forge.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using test::b64url;
using test::id_claims;

constexpr const char* PROJECT = "demo-norvale";
constexpr long long NOW = 1'800'000'000;

class IdTokenTest : public ::testing::Test {
  protected:
    IdTokenTest() {
        certs_json[kid] = key.cert_pem();
        verifier.now = [] { return NOW; };
        emulator_verifier.now = [] { return NOW; };
    }

    std::string good(const std::function<void(json&)>& change = {}) const {
        auto claims = id_claims(PROJECT, "uid-1", NOW);
        if (change) change(claims);
        return key.token({{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}, claims);
    }

    // The error code the verifier gives, or "ok".
    std::string outcome(const TokenVerifier& v, const std::string& token) const {
        try {
            v.verify(token);
            return "ok";
        } catch (const TokenError& e) {
            return e.code;
        }
    }

    test::SigningKey key;
    test::SigningKey other_key;
    std::string kid = "key-1";
    json certs_json = json::object();
    std::atomic<int> fetched{0};
    std::string cache_control = "public, max-age=3600";
    CertificateCache certs{"https://certs.invalid/x509", [this](const std::string&) {
                               ++fetched;
                               return CertAnswer{200, certs_json.dump(), cache_control};
                           }};
    TokenVerifier verifier{PROJECT, certs, false};
    TokenVerifier emulator_verifier{PROJECT, certs, true};
};

TEST_F(IdTokenTest, AGoodTokenGivesItsUser) {
    const auto user = verifier.verify(good());
    EXPECT_EQ(user.uid, "uid-1");
    EXPECT_EQ(user.email, "uid-1@example.com");
    EXPECT_EQ(verifier.verify_header("Bearer " + good()).uid, "uid-1");
}

TEST_F(IdTokenTest, EachFaultIsRefusedWithItsCode) {
    const auto unsigned_token = [&](const json& claims) {
        return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
    };
    const auto t = good();
    struct Case {
        const char* name;
        std::string token;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"expired", good([](json& c) { c["exp"] = NOW - 61; }), "invalid_token"},
        {"expired within the skew", good([](json& c) { c["exp"] = NOW - 30; }), "ok"},
        {"not yet valid", good([](json& c) { c["iat"] = NOW + 120; }), "invalid_token"},
        {"signed in in the future", good([](json& c) { c["auth_time"] = NOW + 120; }),
         "invalid_token"},
        {"no auth_time", good([](json& c) { c.erase("auth_time"); }), "invalid_token"},
        {"exp as text", good([](json& c) { c["exp"] = std::to_string(NOW + 100); }),
         "invalid_token"},
        {"wrong audience", good([](json& c) { c["aud"] = "other-project"; }), "invalid_token"},
        {"audience as a list", good([](json& c) { c["aud"] = json::array({PROJECT}); }),
         "invalid_token"},
        {"wrong issuer",
         good([](json& c) { c["iss"] = "https://securetoken.google.com/other-project"; }),
         "invalid_token"},
        {"empty subject", good([](json& c) { c["sub"] = ""; }), "invalid_token"},
        {"subject too long", good([](json& c) { c["sub"] = std::string(129, 'u'); }),
         "invalid_token"},
        {"unknown key id",
         key.token({{"alg", "RS256"}, {"kid", "key-9"}}, id_claims(PROJECT, "u", NOW)),
         "invalid_token"},
        {"no key id", key.token({{"alg", "RS256"}}, id_claims(PROJECT, "u", NOW)), "invalid_token"},
        {"alg none outside emulator mode", unsigned_token(id_claims(PROJECT, "u", NOW)),
         "invalid_token"},
        {"HS256", key.token({{"alg", "HS256"}, {"kid", kid}}, id_claims(PROJECT, "u", NOW)),
         "invalid_token"},
        {"another key's signature",
         other_key.token({{"alg", "RS256"}, {"kid", kid}}, id_claims(PROJECT, "u", NOW)),
         "invalid_token"},
        {"claims changed after signing",
         t.substr(0, t.find('.')) + "." + b64url(id_claims(PROJECT, "someone-else", NOW).dump()) +
             t.substr(t.rfind('.')),
         "invalid_token"},
        {"truncated", t.substr(0, t.size() - 5), "invalid_token"},
        {"signature cut off", t.substr(0, t.rfind('.')), "invalid_token"},
        {"four parts", t + ".x", "invalid_token"},
        {"huge", good([](json& c) { c["pad"] = std::string(20000, 'x'); }), "invalid_token"},
        {"not base64", "@@@.@@@.@@@", "invalid_token"},
        {"payload not JSON", b64url(R"({"alg":"RS256"})") + "." + b64url("nope") + ".sig",
         "invalid_token"},
        {"empty", "", "missing_token"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(verifier, c.token), c.code) << c.name;
}

TEST_F(IdTokenTest, ATokenThatPassedIsRememberedUntilItExpires) {
    cache_control = "max-age=0";  // every check that needs the key fetches it
    long long now = NOW;
    verifier.now = [&now] { return now; };
    const auto token = good();
    EXPECT_EQ(verifier.verify(token).uid, "uid-1");
    EXPECT_EQ(verifier.verify(token).uid, "uid-1");
    EXPECT_EQ(fetched, 1);
    EXPECT_EQ(verifier.verify(good([](json& c) { c["sub"] = "uid-2"; })).uid, "uid-2");
    EXPECT_EQ(fetched, 2);
    // A refused token is checked again each time, and never remembered.
    const auto forged =
        other_key.token({{"alg", "RS256"}, {"kid", kid}}, id_claims(PROJECT, "x", NOW));
    EXPECT_EQ(outcome(verifier, forged), "invalid_token");
    EXPECT_EQ(outcome(verifier, forged), "invalid_token");
    EXPECT_EQ(fetched, 4);
    const long long exp = id_claims(PROJECT, "uid-1", NOW)["exp"].get<long long>();
    now = exp + CLOCK_SKEW.count() - 1;
    EXPECT_EQ(outcome(verifier, token), "ok");
    now = exp + CLOCK_SKEW.count();
    EXPECT_EQ(outcome(verifier, token), "invalid_token");
}

TEST_F(IdTokenTest, HeaderWithoutBearerIsMissing) {
    for (const std::string& header :
         std::vector<std::string>{"", "Bearer ", "Token abc", "bearer " + good()}) {
        try {
            verifier.verify_header(header);
            ADD_FAILURE() << header;
        } catch (const TokenError& e) {
            EXPECT_EQ(e.code, "missing_token") << header;
        }
    }
}

TEST_F(IdTokenTest, EmulatorModeTakesUnsignedTokensButStillChecksTheClaims) {
    const auto unsigned_token = [](const json& claims) {
        return b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
    };
    EXPECT_EQ(outcome(emulator_verifier, unsigned_token(id_claims(PROJECT, "u", NOW))), "ok");
    auto expired = id_claims(PROJECT, "u", NOW);
    expired["exp"] = NOW - 100;
    EXPECT_EQ(outcome(emulator_verifier, unsigned_token(expired)), "invalid_token");
    auto wrong = id_claims("other-project", "u", NOW);
    EXPECT_EQ(outcome(emulator_verifier, unsigned_token(wrong)), "invalid_token");
    EXPECT_EQ(fetched, 0);  // no certificates needed
}

TEST_F(IdTokenTest, CertificatesAreCachedAndFetchedAgainForANewKeyId) {
    EXPECT_EQ(outcome(verifier, good()), "ok");
    EXPECT_EQ(outcome(verifier, good()), "ok");
    EXPECT_EQ(fetched, 1);  // max-age 3600 holds

    // The service rotates: a token of a new key fetches the certificates again.
    test::SigningKey rotated;
    certs_json["key-2"] = rotated.cert_pem();
    const auto fresh =
        rotated.token({{"alg", "RS256"}, {"kid", "key-2"}}, id_claims(PROJECT, "u2", NOW));
    EXPECT_EQ(outcome(verifier, fresh), "ok");
    EXPECT_EQ(fetched, 2);

    // A stream of unknown key ids does not fetch for each token.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(outcome(verifier, key.token({{"alg", "RS256"}, {"kid", "nope"}},
                                              id_claims(PROJECT, "u", NOW))),
                  "invalid_token");
    EXPECT_EQ(fetched, 2);
}

TEST_F(IdTokenTest, ExpiredCertificatesAreFetchedAgain) {
    cache_control = "max-age=0";
    EXPECT_EQ(outcome(verifier, good()), "ok");
    // Another token: the first is remembered and needs no key.
    EXPECT_EQ(outcome(verifier, good([](json& c) { c["sub"] = "uid-2"; })), "ok");
    EXPECT_EQ(fetched, 2);
}

TEST_F(IdTokenTest, UnreachableCertificatesRefuseTheToken) {
    CertificateCache broken("https://certs.invalid/x509", [](const std::string&) {
        return CertAnswer{503, "", ""};
    });
    TokenVerifier v(PROJECT, broken, false);
    v.now = [] { return NOW; };
    EXPECT_EQ(outcome(v, good()), "invalid_token");
}

TEST(IdTokenFetch, CertificatesComeOverHttpsWithTheirMaxAge) {
    test::SigningKey key;
    standin::Server server;
    server.route("GET", "/robot/v1/metadata/x509/securetoken", [&](const standin::Request&) {
        auto r = standin::Response::json(200, json{{"k1", key.cert_pem()}}.dump());
        r.headers.emplace_back("Cache-Control", "public, max-age=22270, must-revalidate");
        return r;
    });
    CertificateCache certs(server.http_url() + "/robot/v1/metadata/x509/securetoken");
    TokenVerifier v(PROJECT, certs, false);
    const auto now = v.now();
    const auto token = key.token({{"alg", "RS256"}, {"kid", "k1"}}, id_claims(PROJECT, "u", now));
    EXPECT_EQ(v.verify(token).uid, "u");
    EXPECT_EQ(v.verify(token).uid, "u");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace norvale::server
