#include "server/webhook_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace norvale::server {
namespace {

// Far above any real header; a longer one is refused unread.
constexpr std::size_t MAX_HEADER = 4096;
constexpr std::size_t HEX_LENGTH = 64;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string webhook_signature(const std::string& secret, std::int64_t timestamp,
                              std::string_view body) {
    const std::string signed_payload = std::to_string(timestamp) + "." + std::string(body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_payload.data()), signed_payload.size(), mac,
         &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

SignatureCheck verify_webhook_signature(std::string_view header, std::string_view body,
                                        const std::vector<std::string>& secrets,
                                        std::chrono::seconds tolerance, std::int64_t now_sec) {
    if (header.size() > MAX_HEADER) return SignatureCheck::malformed;
    std::int64_t timestamp = 0;
    bool have_timestamp = false;
    std::vector<std::string_view> signatures;
    while (!header.empty()) {
        const auto comma = header.find(',');
        const auto item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = item.substr(0, eq);
        const auto value = item.substr(eq + 1);
        if (key == "t" && !have_timestamp) {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), timestamp);
            have_timestamp = ec == std::errc() && end == value.data() + value.size();
        } else if (key == "v1") {
            signatures.push_back(value);
        }
    }
    if (!have_timestamp || signatures.empty()) return SignatureCheck::malformed;
    const auto age = now_sec - timestamp;
    if (age > tolerance.count() || -age > tolerance.count()) return SignatureCheck::stale;
    bool match = false;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        const auto expected = webhook_signature(secret, timestamp, body);
        for (const auto& given : signatures)
            // Every pair is compared in full, so the time taken says nothing
            // about which one matched or how much of it did.
            if (given.size() == HEX_LENGTH &&
                CRYPTO_memcmp(given.data(), expected.data(), HEX_LENGTH) == 0)
                match = true;
    }
    return match ? SignatureCheck::ok : SignatureCheck::mismatch;
}

const char* signature_check_text(SignatureCheck check) {
    switch (check) {
        case SignatureCheck::ok:
            return "ok";
        case SignatureCheck::malformed:
            return "malformed";
        case SignatureCheck::stale:
            return "stale";
        case SignatureCheck::mismatch:
            return "mismatch";
    }
    return "";
}

}  // namespace norvale::server
