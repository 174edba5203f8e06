#pragma once
// One trust store for every TLS connection of the process: the operating
// system's certificates plus, when NORVALE_EXTRA_CA_CERTS names a PEM file,
// those certificates too (the stand-ins' test CA, a company proxy's CA).

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace norvale::net {

// The text that failure messages of a failed certificate check carry, so that
// the control panel can tell TLS interception from other failures.
inline constexpr std::string_view CERT_VERIFY_MARKER = "CERTIFICATE_VERIFY_FAILED";

// The thread that loads the trust store; joined when this goes.
class TrustStoreLoad {
  public:
    TrustStoreLoad() = default;
    explicit TrustStoreLoad(std::function<void()> load);
    ~TrustStoreLoad();
    TrustStoreLoad(TrustStoreLoad&&) = default;
    TrustStoreLoad& operator=(TrustStoreLoad&&) = default;

  private:
    std::thread thread_;
};

// Switches verification of all later connections to the system trust store
// (plus the extra certificates). Called first thing at start; returns at once:
// the store is read and parsed (tens of milliseconds) on a thread of its own,
// alongside the program's set-up, and the first connection waits for it. The
// environment's paths are taken as they are at this call. Never fails: when
// the store can't be read, the TLS library's default stays.
TrustStoreLoad use_system_trust_store();

// PEM bundle of the trust store (system certificates, then the extra ones);
// empty when neither could be read, which means "the TLS library's default".
std::string trust_store_pem();

// The trust store parsed once into OpenSSL's form, shared by every connection
// (parsing the system bundle costs tens of milliseconds per connection);
// null when the PEM bundle is empty. A connection holds its share while it
// may still verify a peer.
using SharedTrustStore = std::shared_ptr<x509_store_st>;
SharedTrustStore shared_trust_store();

// A client context that verifies peers against the trust store (TLS 1.2+).
boost::asio::ssl::context make_client_tls_context();

// A message for a failed TLS handshake: certificate failures name the
// verification error and carry CERT_VERIFY_MARKER.
std::string describe_tls_failure(std::string_view what, long verify_result);

}  // namespace norvale::net
