/*
 * Verifies Firebase ID tokens and yields the user they name. A token goes from verify_header to
 * verify, which answers from its memory of tokens that passed or calls check for the full work:
 * split, decode, signature, claims. Keys for the signature come from CertificateCache, which
 * fetches certificates by key id and keeps them as long as the answer's cache header allows. Both
 * classes guard their memory with a mutex, but only the cache holds its own during a fetch.
 * Refusals leave as TokenError.
 */
#include "server/id_token.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "net/https.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto UNKNOWN_KID_REFETCH = 10s;
constexpr auto DEFAULT_MAX_AGE = 1h;  // when the answer gives none

// Null for text that isn't a readable certificate. X509_get_pubkey hands over a reference of its
// own, so the key outlives the certificate and the deleter must free it.
std::shared_ptr<void> public_key_of(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return nullptr;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    if (!key) return nullptr;
    return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// "public, max-age=19302" gives 19302 s. Without the directive or without digits after it the
// default holds; max-age=0 makes the keys stale at once.
std::chrono::seconds max_age_of(const std::string& cache_control) {
    const auto at = cache_control.find("max-age=");
    if (at == std::string::npos) return DEFAULT_MAX_AGE;
    long long v = 0;
    bool digits = false;
    for (std::size_t i = at + 8;
         i < cache_control.size() && std::isdigit(static_cast<unsigned char>(cache_control[i]));
         ++i) {
        digits = true;
        // Capped at seven days, 604800 s, after each digit, so a long run of digits can't
        // overflow.
        v = std::min<long long>(v * 10 + (cache_control[i] - '0'), 7 * 24 * 3600);
    }
    return digits ? std::chrono::seconds(v) : DEFAULT_MAX_AGE;
}

bool verify_rs256(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // RS256 needs an RSA key; a certificate with another kind of key fails here.
    if (!ctx || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // Only 1 means a match: 0 is a wrong signature and a negative result an error.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

[[noreturn]] void invalid(const std::string& why) {
    throw TokenError("invalid_token", why);
}

json json_part(std::string_view part, const char* what) {
    std::string text;
    if (!base64url_decode(part, text)) invalid(std::string(what) + " is not base64url");
    // With exceptions off, malformed text gives a discarded value, which isn't an object either,
    // so one test covers both cases.
    auto doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) invalid(std::string(what) + " is not a JSON object");
    return doc;
}

// A whole number of seconds (JSON integer or a float without fraction).
bool seconds_claim(const json& claims, const char* name, long long& out) {
    const auto it = claims.find(name);
    if (it == claims.end()) return false;
    if (it->is_number_integer()) {
        out = it->get<long long>();
        return true;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Converting a double outside the integer's range is undefined. NaN fails both comparisons
        // and is refused too.
        if (!(d > -1e15 && d < 1e15)) return false;
        out = static_cast<long long>(d);
        return true;
    }
    return false;
}

}  // namespace

bool base64url_decode(std::string_view in, std::string& out) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // A lone last character carries six bits, too few for a byte, so no encoder makes such a
    // length.
    if (in.size() % 4 == 1) return false;
    out.clear();
    out.reserve(in.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (const char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9')
            v = ch - '0' + 52;
        else if (ch == '-')
            v = 62;
        else if (ch == '_')
            v = 63;
        else
            return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // At most six bits wait between characters. "TWE" holds 18 bits: after W 12 are there and
        // 'M' goes out, after E ten and 'a' goes out, and the last two are dropped. On false, out
        // may be partly filled.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return true;
}

bool emulator_mode() {
    const char* host = std::getenv("FIREBASE_AUTH_EMULATOR_HOST");
    return host && *host;
}

CertFetch https_cert_fetch() {
    return [](const std::string& url) {
        const auto r = net::get(url, {}, {}, std::chrono::seconds(10));
        CertAnswer a;
        a.status = r.status;
        a.body = r.body;
        // Without the header, max_age_of falls back to its default.
        if (const auto it = r.headers.find("cache-control"); it != r.headers.end())
            a.cache_control = it->second;
        return a;
    };
}

CertificateCache::CertificateCache(std::string url, CertFetch fetch)
    : url_(std::move(url)), fetch_(std::move(fetch)) {}

CertificateCache::~CertificateCache() = default;

int CertificateCache::fetches() const {
    std::lock_guard lock(mutex_);
    // Counts attempts, failed ones included.
    return fetches_;
}

// The caller holds mutex_. Keys and expiry are replaced only at the end, so a throw leaves the
// former ones in place. Key ids missing from the new answer are gone afterwards.
void CertificateCache::refresh_locked() {
    last_fetch_ = std::chrono::steady_clock::now();
    ++fetches_;
    const auto answer = fetch_(url_);
    if (answer.status != 200)
        throw std::runtime_error("certificates: status " + std::to_string(answer.status));
    const auto doc = json::parse(answer.body, nullptr, false);
    if (!doc.is_object()) throw std::runtime_error("certificates: not a JSON object");
    std::map<std::string, std::shared_ptr<void>> keys;
    for (const auto& [kid, pem] : doc.items())
        if (pem.is_string())
            if (auto k = public_key_of(pem.get<std::string>())) keys[kid] = std::move(k);
    keys_ = std::move(keys);
    // Counted from before the fetch, so the time it took shortens the keys' life rather than
    // stretching it.
    expires_ = last_fetch_ + max_age_of(answer.cache_control);
}

std::shared_ptr<void> CertificateCache::key(const std::string& kid) {
    // Held through the fetch: callers arriving meanwhile wait and then use its result.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const bool stale = fetches_ == 0 || now >= expires_;
    const bool unknown = !keys_.count(kid);
    // A stream of made-up key ids must not turn into a stream of fetches.
    const bool may_refetch = now - last_unknown_fetch_ >= UNKNOWN_KID_REFETCH;
    // An unknown id that fetches at 0 s blocks further such fetches until 10 s; one at 4 s gets
    // null. Stale keys are refreshed regardless of that limit.
    if (stale || (unknown && may_refetch)) {
        if (!stale) last_unknown_fetch_ = now;
        try {
            refresh_locked();
        } catch (const std::exception&) {
            // Older keys go on serving when a refresh fails, and the next call tries again while
            // they are stale. Only an empty cache passes the failure on.
            if (keys_.empty()) throw;
        }
    }
    const auto it = keys_.find(kid);
    // Shared ownership keeps the key alive for the caller even if a refresh replaces the map.
    return it == keys_.end() ? nullptr : it->second;
}

// issuer_ is built from the member project_id_, which must be declared before it, as the parameter
// is moved from by then. The cache is held by reference and must outlive the verifier.
TokenVerifier::TokenVerifier(std::string project_id, CertificateCache& certs, bool emulator)
    : now([] {
          using namespace std::chrono;
          return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      }),
      project_id_(std::move(project_id)),
      issuer_("https://securetoken.google.com/" + project_id_),
      certs_(certs),
      emulator_(emulator) {}

VerifiedUser TokenVerifier::verify_header(std::string_view authorization) const {
    constexpr std::string_view scheme = "Bearer ";
    // The scheme must match exactly, with one space and in this case. "Bearer " with nothing after
    // it counts as no token.
    if (authorization.size() <= scheme.size() || authorization.substr(0, scheme.size()) != scheme)
        throw TokenError("missing_token", "no bearer token");
    return verify(authorization.substr(scheme.size()));
}

VerifiedUser TokenVerifier::verify(std::string_view token) const {
    const long long t = now();
    // A remembered token's place: the token, its user and the map's own share.
    const auto bytes_of = [](std::string_view tok, const VerifiedUser& u) {
        // A 900-byte token with a 28-byte uid and a 20-byte email counts as 1076.
        return tok.size() + u.uid.size() + u.email.size() + 128;
    };
    {
        std::lock_guard lock(mutex_);
        if (const auto it = passed_.find(token); it != passed_.end()) {
            // The same limit as in check, so a remembered token expires at the same second as a
            // fresh one.
            if (it->second.exp + CLOCK_SKEW.count() > t) return it->second.user;
            // Before the erase, which ends the life of what it points to.
            passed_bytes_ -= bytes_of(it->first, it->second.user);
            passed_.erase(it);
        }
    }
    long long exp = 0;
    // Runs without the lock, so a slow certificate fetch doesn't hold up tokens already
    // remembered. A refused token throws here and is never stored.
    auto user = check(token, t, exp);
    std::lock_guard lock(mutex_);
    const auto bytes = bytes_of(token, user);
    if (passed_bytes_ + bytes > MAX_REMEMBERED_BYTES) {
        // Expired entries go first; if that isn't enough, the whole memory is dropped and tokens
        // in use are simply checked again.
        std::erase_if(passed_, [&](const auto& kv) {
            if (kv.second.exp + CLOCK_SKEW.count() > t) return false;
            passed_bytes_ -= bytes_of(kv.first, kv.second.user);
            return true;
        });
        if (passed_bytes_ + bytes > MAX_REMEMBERED_BYTES) {
            passed_.clear();
            passed_bytes_ = 0;
        }
    }
    // Two threads may have checked the same token at once; only the one that inserts it adds its
    // bytes, which keeps the sum right.
    if (passed_.emplace(std::string(token), Passed{user, exp}).second) passed_bytes_ += bytes;
    return user;
}

VerifiedUser TokenVerifier::check(std::string_view token, long long t, long long& exp) const {
    if (token.empty()) throw TokenError("missing_token", "empty token");
    if (token.size() > MAX_TOKEN_BYTES) invalid("token too long");
    // For "a.b.c" the dots are at 1 and 3. Fewer than two leave dot2 at npos, and a third is
    // refused.
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        invalid("not three parts");
    const auto header = json_part(token.substr(0, dot1), "header");
    const auto claims = json_part(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
    std::string signature;
    if (!base64url_decode(token.substr(dot2 + 1), signature)) invalid("signature is not base64url");

    const auto alg_it = header.find("alg");
    // A missing or non-string value becomes empty and fails the comparison below.
    const std::string alg =
        alg_it != header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
    // In emulator mode the key and signature are not checked; the claims below still are.
    if (!emulator_) {
        if (alg != "RS256") invalid("algorithm is not RS256");
        const auto kid_it = header.find("kid");
        if (kid_it == header.end() || !kid_it->is_string() || kid_it->get<std::string>().empty())
            invalid("no key id");
        std::shared_ptr<void> key;
        try {
            key = certs_.key(kid_it->get<std::string>());
        } catch (const std::exception& e) {
            // A failed fetch is reported as an invalid token, with the cause in the detail.
            invalid(std::string("certificates unavailable: ") + e.what());
        }
        if (!key) invalid("unknown key id");
        // The signature covers the first two parts as sent, still encoded and with the dot between
        // them.
        if (!verify_rs256(static_cast<EVP_PKEY*>(key.get()), token.substr(0, dot2), signature))
            invalid("bad signature");
    }

    const auto aud = claims.find("aud");
    if (aud == claims.end() || !aud->is_string() || *aud != project_id_) invalid("wrong audience");
    const auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() || *iss != issuer_) invalid("wrong issuer");
    const long long skew = CLOCK_SKEW.count();
    long long iat = 0, auth_time = 0;
    if (!seconds_claim(claims, "exp", exp)) invalid("no expiry");
    if (!seconds_claim(claims, "iat", iat)) invalid("no issue time");
    if (!seconds_claim(claims, "auth_time", auth_time)) invalid("no sign-in time");
    // With a skew of 60 and t at 1000, exp 941 passes and 940 is expired; iat 1060 passes and 1061
    // is refused.
    if (exp + skew <= t) invalid("expired");
    if (iat - skew > t) invalid("issued in the future");
    if (auth_time - skew > t) invalid("signed in in the future");
    const auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty() ||
        sub->get_ref<const std::string&>().size() > 128)
        invalid("no subject");
    VerifiedUser user;
    user.uid = sub->get<std::string>();
    // Optional: a missing or non-string email leaves the field as it was and doesn't refuse the
    // token.
    if (const auto email = claims.find("email"); email != claims.end() && email->is_string())
        user.email = email->get<std::string>();
    return user;
}

}  // namespace norvale::server
