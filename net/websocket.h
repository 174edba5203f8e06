#pragma once
// WebSocket client over TLS (Beast) for the streaming recognizers. Beast stays
// inside websocket.cpp, so users of this header compile without it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/https.h"

namespace norvale::net {

// The server answered the upgrade request with an HTTP status instead of
// switching protocols (a refused key, an unknown model...).
class HandshakeRejected : public std::runtime_error {
  public:
    HandshakeRejected(int status, const std::string& reason, std::string body);
    int status;
    std::string body;
};

// Every other failure: name resolution, connection, TLS (certificate failures
// carry CERT_VERIFY_MARKER), a broken connection, a protocol violation.
class WebSocketError : public std::runtime_error {
  public:
    explicit WebSocketError(const std::string& message, bool certificate_refused = false)
        : std::runtime_error(message), certificate_refused(certificate_refused) {}
    // The peer's certificate failed the check (TLS interception, a wrong host).
    bool certificate_refused;
};

// The peer ended the connection other than with a normal closure (1000) seen
// by receive(): a close frame with another code, or the connection dropped
// without one (1006, abnormal closure). Sending on a closed connection gives
// it too, with whatever code the peer sent, 1000 included.
class ConnectionClosed : public WebSocketError {
  public:
    static constexpr int ABNORMAL = 1006;  // no close frame at all
    ConnectionClosed(int code, std::string reason, const std::string& where);
    int code;
    std::string reason;
    // "1011 NET-0001 (internal server error)": the code, the peer's reason and
    // what the code means.
    std::string describe() const;
};

struct WsUrl {
    std::string host;    // without the brackets of an IPv6 literal
    std::string port;    // "443" when the URL names none
    std::string target;  // path and query; "/" at least
};

// Splits "wss://host[:port][/path][?query]"; anything else throws WebSocketError.
WsUrl parse_wss_url(std::string_view url);

struct WsMessage {
    bool binary = false;
    std::string data;
};

struct WsOptions {
    // Bound on each step of connecting: TCP, TLS, and the upgrade.
    std::chrono::milliseconds connect_timeout{10000};
    // Bound on the closing handshake; after it the socket is simply closed.
    std::chrono::milliseconds close_timeout{2000};
    // A ping goes out after half of this without a byte from the peer; with
    // nothing at all for the whole of it the connection counts as dead and
    // receiving fails. Keeps a silently dropped network from hanging a run.
    std::chrono::milliseconds idle_timeout{30000};
    // Bound on one received message, far above any real one; a bigger message
    // fails receiving instead of growing the buffer without limit.
    std::size_t message_max = 16 * 1024 * 1024;
};

// One connection. One receive and one send (or close) may be in flight at once.
class WebSocket {
  public:
    // Resolves, connects, does TLS (SNI; chain and host name verified against
    // the process trust store) and the upgrade with `headers`. Received
    // messages are bounded by options.message_max. Throws HandshakeRejected or
    // WebSocketError.
    static boost::asio::awaitable<WebSocket> connect(std::string url, Fields headers,
                                                     WsOptions options = {});

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();  // an open connection is dropped without a closing handshake

    // The data must stay alive until the send completes.
    boost::asio::awaitable<void> send_text(std::string_view text);
    boost::asio::awaitable<void> send_binary(std::span<const std::uint8_t> bytes);

    // The next whole message; nullopt once the peer has closed with 1000.
    // Any other end of the connection throws ConnectionClosed.
    boost::asio::awaitable<std::optional<WsMessage>> receive();

    // Closing handshake (code 1000) within close_timeout, then the socket is
    // closed in every case. Never throws; a no-op when already closed.
    boost::asio::awaitable<void> close();

    // Drops the connection at once, without a closing handshake.
    void abort();

    bool is_open() const;

  private:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::net
