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

// A blocking call that was given up on (a quit during a network call) may still
// be inside OpenSSL on its detached thread while the process ends. OpenSSL's own
// exit-time cleanup would free its state under that thread and crash the exit;
// the system reclaims everything anyway. Must be OpenSSL's first initialisation.
[[maybe_unused]] const int openssl_kept_to_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
// Asio's TLS contexts share one reference-counted library guard whose last
// owner, a static, is destroyed at exit; a thread still making contexts then
// releases it once more and crashes. One guard that is never released keeps it.
[[maybe_unused]] const auto* asio_tls_guard = new boost::asio::ssl::detail::openssl_init<>;

std::mutex bundle_mutex;
std::string& bundle_extra_path = *new std::string;  // never freed, as `bundle`
// Replaced bundles are never freed: a detached network thread may still read one,
// also while the process ends.
const std::string* bundle = nullptr;
const std::string* system_pem = nullptr;       // read once
const std::string* start_cert_file = nullptr;  // SSL_CERT_FILE as use_system_trust_store saw it

// Every certificate of the bundle in one store; nullptr when it holds none.
X509_STORE* parse_store(const std::string& pem) {
    if (pem.empty()) return nullptr;
    X509_STORE* store = X509_STORE_new();
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, cert);  // takes its own reference
        X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the text reads as a failure
    if (added == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

X509_STORE* store = nullptr;  // of `bundle`; replaced ones are never freed either

// Built once; built anew only when NORVALE_EXTRA_CA_CERTS names another file
// (a test's stand-in with a fresh CA). The two paths are the environment's as
// the caller read it. Call with bundle_mutex held.
void refresh_bundle(const std::string& extra, const std::string& cert_file) {
    if (!system_pem)
        system_pem =
            new std::string(system_store_pem(start_cert_file ? *start_cert_file : cert_file));
    if (!bundle || extra != bundle_extra_path) {
        auto pem = *system_pem;
        if (!pem.empty() && pem.back() != '\n') pem += '\n';
        if (!extra.empty()) pem += read_text(extra);
        bundle = new std::string(std::move(pem));
        bundle_extra_path = extra;
        store = parse_store(*bundle);
    }
}

}  // namespace

void use_system_trust_store() {
    // The environment is read here: the caller's thread may change it meanwhile
    // (the .env file, Qt's set-up), and getenv beside setenv is a data race.
    std::string cert_file = cert_file_env();
    {
        std::lock_guard lock(bundle_mutex);
        if (!start_cert_file) start_cert_file = new std::string(cert_file);
    }
    auto load = [extra = extra_path(), cert_file = std::move(cert_file)] {
        std::lock_guard lock(bundle_mutex);
        refresh_bundle(extra, cert_file);
    };
    try {
        std::thread(load).detach();
    } catch (const std::system_error&) {
        load();  // no thread to spare: here and now, as the first connection would
    }
}

const std::string& trust_store_pem() {
    std::lock_guard lock(bundle_mutex);
    refresh_bundle(extra_path(), cert_file_env());
    return *bundle;
}

x509_store_st* shared_trust_store() {
    std::lock_guard lock(bundle_mutex);
    refresh_bundle(extra_path(), cert_file_env());
    return store;
}

boost::asio::ssl::context make_client_tls_context() {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                    boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    if (X509_STORE* trusted = shared_trust_store()) {
        SSL_CTX_set1_cert_store(ctx.native_handle(), trusted);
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
