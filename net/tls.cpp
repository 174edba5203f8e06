#include "net/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace norvale::net {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// SSL_CERT_FILE, when set: it replaces the system store.
std::string cert_file_env() {
    const char* f = std::getenv("SSL_CERT_FILE");
    return f ? f : "";
}

std::string extra_path() {
    const char* f = std::getenv("NORVALE_EXTRA_CA_CERTS");
    return f ? f : "";
}

// The system store as one PEM file, where OpenSSL (or SSL_CERT_FILE) says it is.
std::string system_store_pem(const std::string& cert_file) {
    if (!cert_file.empty()) return read_text(cert_file);
    std::string pem = read_text(X509_get_default_cert_file());
    if (pem.empty()) pem = read_text("/etc/ssl/certs/ca-certificates.crt");
    return pem;
}

// Every certificate of the bundle in one store; nullptr when it holds none.
SharedTrustStore parse_store(const std::string& pem) {
    if (pem.empty()) return nullptr;
    SharedTrustStore store(X509_STORE_new(), X509_STORE_free);
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store.get(), cert);  // takes its own reference
        X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the text reads as a failure
    if (added == 0) return nullptr;
    return store;
}

// The process's trust store. Made on first use, after OpenSSL's own set-up, so
// that it is released before OpenSSL's exit-time clean-up runs.
struct TrustState {
    TrustState() { OPENSSL_init_ssl(0, nullptr); }

    std::mutex mutex;
    std::optional<std::string> start_cert_file;  // SSL_CERT_FILE as use_system_trust_store saw it
    std::optional<std::string> system_pem;       // read once
    std::optional<std::string> extra_path;       // of `bundle`
    std::string bundle;
    SharedTrustStore store{nullptr, X509_STORE_free};  // of `bundle`

    // Built once; built anew only when NORVALE_EXTRA_CA_CERTS names another file
    // (a test's stand-in with a fresh CA). The two paths are the environment's as
    // the caller read it. Call with `mutex` held.
    void refresh(const std::string& extra, const std::string& cert_file) {
        if (!system_pem) system_pem = system_store_pem(start_cert_file.value_or(cert_file));
        if (extra_path == extra) return;
        auto pem = *system_pem;
        if (!pem.empty() && pem.back() != '\n') pem += '\n';
        if (!extra.empty()) pem += read_text(extra);
        bundle = std::move(pem);
        extra_path = extra;
        store = parse_store(bundle);
    }
};

TrustState& trust_state() {
    static TrustState state;
    return state;
}

}  // namespace

TrustStoreLoad::TrustStoreLoad(std::function<void()> load) {
    try {
        thread_ = std::thread(std::move(load));
    } catch (const std::system_error&) {
        load();  // no thread to spare: here and now, as the first connection would
    }
}

TrustStoreLoad::~TrustStoreLoad() {
    if (thread_.joinable()) thread_.join();
}

TrustStoreLoad use_system_trust_store() {
    // The environment is read here: the caller's thread may change it meanwhile
    // (the .env file, Qt's set-up), and getenv beside setenv is a data race.
    std::string cert_file = cert_file_env();
    auto& state = trust_state();
    {
        std::lock_guard lock(state.mutex);
        if (!state.start_cert_file) state.start_cert_file = cert_file;
    }
    return TrustStoreLoad([&state, extra = extra_path(), cert_file = std::move(cert_file)] {
        std::lock_guard lock(state.mutex);
        state.refresh(extra, cert_file);
    });
}

std::string trust_store_pem() {
    auto& state = trust_state();
    std::lock_guard lock(state.mutex);
    state.refresh(extra_path(), cert_file_env());
    return state.bundle;
}

SharedTrustStore shared_trust_store() {
    auto& state = trust_state();
    std::lock_guard lock(state.mutex);
    state.refresh(extra_path(), cert_file_env());
    return state.store;
}

boost::asio::ssl::context make_client_tls_context() {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    if (const auto trusted = shared_trust_store()) {
        SSL_CTX_set1_cert_store(ctx.native_handle(), trusted.get());
    } else {
        boost::system::error_code ec;
        ctx.set_default_verify_paths(ec);
    }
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
