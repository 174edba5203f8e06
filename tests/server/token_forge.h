#pragma once
// Keys, certificates and signed ID tokens of our own, shaped like the identity
// service's, for the verifier's tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace norvale::test {

inline std::string b64url(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (unsigned char c : in) {
        v = (v << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(a[(v >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(a[(v << (6 - bits)) & 63]);
    return out;
}

// An RSA key with a self-signed certificate in PEM.
class SigningKey {
  public:
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
            EVP_PKEY_keygen(ctx.get(), &raw) != 1)
            throw std::runtime_error("keygen");
        key_.reset(raw);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        X509_set_pubkey(cert.get(), key_.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("securetoken"), -1, -1,
                                   0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_sign(cert.get(), key_.get(), EVP_sha256());
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), cert.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        cert_pem_.assign(data, static_cast<std::size_t>(n));
    }

    const std::string& cert_pem() const { return cert_pem_; }

    std::string sign(const std::string& input) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        sig.resize(len);
        return sig;
    }

    // header.payload.signature, RS256 with this key.
    std::string token(const nlohmann::json& header, const nlohmann::json& claims) const {
        const auto signed_part = b64url(header.dump()) + "." + b64url(claims.dump());
        return signed_part + "." + b64url(sign(signed_part));
    }

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
    std::string cert_pem_;
};

// The claims of a fresh ID token of `project` for `uid`, issued at `now`.
inline nlohmann::json id_claims(const std::string& project, const std::string& uid, long long now) {
    return {{"iss", "https://securetoken.google.com/" + project},
            {"aud", project},
            {"auth_time", now - 10},
            {"user_id", uid},
            {"sub", uid},
            {"iat", now - 10},
            {"exp", now + 3590},
            {"email", uid + "@example.com"}};
}

}  // namespace norvale::test
