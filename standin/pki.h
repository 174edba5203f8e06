#pragma once
// Certificates of the stand-ins, made with OpenSSL when first asked for.

#include <filesystem>
#include <string>

namespace norvale::standin {

struct CertificateKey {
    std::string cert_pem;
    std::string key_pem;
};

// The stand-ins' test CA and the loopback server certificate it signs
// (localhost, 127.0.0.1, ::1), made once per process. The CA certificate is
// written to a fresh temporary folder (removed at exit) and exported as
// NORVALE_EXTRA_CA_CERTS, so clients whose trust store loads afterwards trust
// the stand-ins and nothing else changes.
class TestPki {
  public:
    static const TestPki& instance();

    const std::string& ca_pem() const { return ca_.cert_pem; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const CertificateKey& server() const { return server_; }
    // A loopback certificate from a CA that nobody trusts.
    const CertificateKey& untrusted_server() const { return untrusted_; }

    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    ~TestPki();

  private:
    TestPki();
    CertificateKey ca_;
    CertificateKey server_;
    CertificateKey untrusted_;
    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
};

}  // namespace norvale::standin
