#include "net/tls.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace norvale::net {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// The system store as one PEM file, where OpenSSL (or SSL_CERT_FILE) says it is.
std::string system_store_pem() {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) return read_text(f);
    std::string pem = read_text(X509_get_default_cert_file());
    if (pem.empty()) pem = read_text("/etc/ssl/certs/ca-certificates.crt");
    return pem;
}

std::string extra_pem() {
    const char* f = std::getenv("NORVALE_EXTRA_CA_CERTS");
    return (f && *f) ? read_text(f) : std::string{};
}

std::once_flag loaded;
std::string* bundle = nullptr;  // never destroyed: detached network threads may use it at exit

}  // namespace

void use_system_trust_store() {
    std::call_once(loaded, [] {
        auto pem = system_store_pem();
        if (!pem.empty() && pem.back() != '\n') pem += '\n';
        pem += extra_pem();
        bundle = new std::string(std::move(pem));
    });
}

const std::string& trust_store_pem() {
    use_system_trust_store();
    return *bundle;
}

boost::asio::ssl::context make_client_tls_context() {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    const auto& pem = trust_store_pem();
    boost::system::error_code ec;
    if (!pem.empty()) ctx.add_certificate_authority(boost::asio::buffer(pem), ec);
    if (pem.empty() || ec) ctx.set_default_verify_paths(ec);
    return ctx;
}

std::string describe_tls_failure(std::string_view what, long verify_result) {
    std::string msg(what);
    if (verify_result != X509_V_OK) {
        msg += " [" + std::string(CERT_VERIFY_MARKER) + ": " +
               X509_verify_cert_error_string(verify_result) + "]";
    }
    return msg;
}

}  // namespace norvale::net
