#pragma once
// Verification of the identity service's ID tokens as its own server libraries
// do it: RS256 against the published certificates (cached for the max-age of
// their answer, fetched again for an unknown key id), audience = project id,
// issuer = https://securetoken.google.com/<project>, the times with a small
// clock skew, a non-empty subject. The emulator's unsigned tokens are accepted
// only in emulator mode (FIREBASE_AUTH_EMULATOR_HOST set). A token that passed
// is remembered until it expires, so the app's next calls with it cost a
// lookup instead of an RS256 check.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace norvale::server {

// code: "missing_token" or "invalid_token"; the message says why (for the log,
// never the token itself).
class TokenError : public std::runtime_error {
  public:
    TokenError(std::string code, const std::string& why)
        : std::runtime_error(why), code(std::move(code)) {}
    std::string code;
};

struct VerifiedUser {
    std::string uid;
    std::string email;
};

inline constexpr std::size_t MAX_TOKEN_BYTES = 16 * 1024;
inline constexpr std::chrono::seconds CLOCK_SKEW{60};

// The answer of the certificates URL: status, body and Cache-Control header.
struct CertAnswer {
    long status = 0;
    std::string body;
    std::string cache_control;
};
using CertFetch = std::function<CertAnswer(const std::string& url)>;
// GET over HTTPS with the process trust store.
CertFetch https_cert_fetch();

// The published public keys by key id.
class CertificateCache {
  public:
    CertificateCache(std::string url, CertFetch fetch = https_cert_fetch());
    ~CertificateCache();

    // The key of `kid` in OpenSSL's form (EVP_PKEY), or nullptr when the
    // certificates, fresh or fetched again, don't have it. An unknown key id
    // fetches at most once every 10 s. Throws std::runtime_error when the
    // certificates can't be fetched and none are cached.
    std::shared_ptr<void> key(const std::string& kid);

    // Fetches made so far (tests).
    int fetches() const;

  private:
    void refresh_locked();

    std::string url_;
    CertFetch fetch_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<void>> keys_;
    std::chrono::steady_clock::time_point expires_{};
    std::chrono::steady_clock::time_point last_fetch_{};
    std::chrono::steady_clock::time_point last_unknown_fetch_{};
    int fetches_ = 0;
};

class TokenVerifier {
  public:
    // `emulator`: accept unsigned tokens (never outside emulator mode).
    TokenVerifier(std::string project_id, CertificateCache& certs, bool emulator);

    // The Authorization header's value ("Bearer <token>"). Throws TokenError.
    VerifiedUser verify_header(std::string_view authorization) const;
    VerifiedUser verify(std::string_view token) const;

    // Seconds since the epoch; tests move it.
    std::function<long long()> now;

    // Bytes of remembered tokens at most (about 60,000 of the identity
    // service's); past it, the expired ones go, then all.
    static constexpr std::size_t MAX_REMEMBERED_BYTES = 64 << 20;

  private:
    VerifiedUser check(std::string_view token, long long now_sec, long long& exp) const;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Passed {
        VerifiedUser user;
        long long exp = 0;
    };
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, Passed, Hash, std::equal_to<>> passed_;
    mutable std::size_t passed_bytes_ = 0;

    std::string project_id_;
    std::string issuer_;
    CertificateCache& certs_;
    bool emulator_;
};

// Emulator mode as the identity service's server libraries decide it.
bool emulator_mode();

// base64url without padding (RFC 4648 §5), also accepting padding; nullopt when malformed.
bool base64url_decode(std::string_view in, std::string& out);

}  // namespace norvale::server
