#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "net/tls.h"

namespace norvale::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t BODY_EXCERPT = 300;

// A body fit for one line of a message: white space folded, cut on a UTF-8
// character boundary.
std::string excerpt(std::string_view body) {
    std::string out;
    bool space = false;
    for (char c : body) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    if (out.size() > BODY_EXCERPT) {
        std::size_t cut = BODY_EXCERPT;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "…";
    }
    return out;
}

std::string rejection_text(int status, const std::string& reason, const std::string& body) {
    std::string text = "HTTP " + std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    if (auto b = excerpt(body); !b.empty()) text += ": " + b;
    return text;
}

[[noreturn]] void throw_cancelled(const boost::system::error_code& ec) {
    throw boost::system::system_error(ec);
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The meanings of the close codes of RFC 6455 and the IANA registry.
const char* close_code_meaning(int code) {
    static constexpr std::pair<int, const char*> MEANINGS[] = {
        {1000, "normal closure"},
        {1001, "going away"},
        {1002, "protocol error"},
        {1003, "unsupported data"},
        {1005, "no status code"},
        {ConnectionClosed::ABNORMAL, "dropped without a close frame"},
        {1007, "invalid payload data"},
        {1008, "policy violation"},
        {1009, "message too big"},
        {1010, "missing extension"},
        {1011, "internal server error"},
        {1012, "service restart"},
        {1013, "try again later"},
        {1014, "bad gateway"},
    };
    for (const auto& [c, meaning] : MEANINGS)
        if (c == code) return meaning;
    return nullptr;
}

// The peer is gone without a closing handshake.
bool is_drop(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe;
}

std::string describe_close(int code, const std::string& reason) {
    std::string text = std::to_string(code);
    if (!reason.empty()) text += " " + reason;
    if (const char* meaning = close_code_meaning(code)) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace

ConnectionClosed::ConnectionClosed(int code, std::string reason, const std::string& where)
    : WebSocketError(where + " closed the connection: " + describe_close(code, reason)),
      code(code),
      reason(std::move(reason)) {}

std::string ConnectionClosed::describe() const {
    return describe_close(code, reason);
}

HandshakeRejected::HandshakeRejected(int status, const std::string& reason, std::string body)
    : std::runtime_error(rejection_text(status, reason, body)),
      status(status),
      body(std::move(body)) {}

WsUrl parse_wss_url(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (url.substr(0, scheme.size()) != scheme) {
        throw WebSocketError("Not a secure WebSocket URL (wss://): " + std::string(url));
    }
    std::string_view rest = url.substr(scheme.size());
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "/" : rest.substr(end);

    WsUrl out;
    out.port = "443";
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            throw WebSocketError("Malformed URL: " + std::string(url));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw WebSocketError("Malformed URL: " + std::string(url));
            out.port = std::string(after.substr(1));
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        out.port = std::string(authority.substr(colon + 1));
    }
    if (host.empty() || out.port.empty() ||
        out.port.find_first_not_of("0123456789") != std::string::npos) {
        throw WebSocketError("Malformed URL: " + std::string(url));
    }
    out.host = std::string(host);
    out.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return out;
}

struct WebSocket::Impl {
    Impl(const asio::any_io_executor& ex, ssl::context context)
        : tls(std::move(context)), ws(ex, tls) {}

    ssl::context tls;  // outlives the stream that uses it
    Stream ws;
    beast::flat_buffer buffer;
    WsOptions options;
    std::string where;  // host:port, for messages

    // Throws the failure of a send or receive (a cancellation as itself).
    [[noreturn]] void fail(const boost::system::error_code& ec, const char* doing) {
        // Beast aborts every operation on a connection that has ended (a send
        // racing the receiver's close, say); only on an open one was it us.
        const bool aborted = ec == asio::error::operation_aborted;
        if (aborted && ws.is_open()) throw_cancelled(ec);
        const auto& r = ws.reason();
        if (ec == websocket::error::closed || (aborted && r.code != websocket::close_code::none)) {
            // A close frame without a code is "no status code" (1005).
            const int code = r.code == websocket::close_code::none ? 1005 : r.code;
            throw ConnectionClosed(code, std::string(r.reason.c_str()), where);
        }
        if (aborted || is_drop(ec)) throw ConnectionClosed(ConnectionClosed::ABNORMAL, {}, where);
        throw WebSocketError(std::string(doing) + " " + where + " failed: " + ec.message());
    }

    // Ends our side with a FIN after everything sent, then reads and discards
    // until the peer is done (bounded). Closing a socket that still holds
    // unread bytes sends a reset, and a reset can make the peer throw away
    // our last frames before it has read them.
    asio::awaitable<void> linger() {
        auto& tcp = beast::get_lowest_layer(ws);
        if (!tcp.socket().is_open()) co_return;
        boost::system::error_code ec;
        tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        tcp.expires_after(LINGER);
        std::array<char, 4096> sink{};
        for (;;) {
            auto [rec, n] = co_await tcp.async_read_some(asio::buffer(sink), as_tuple_awaitable);
            if (rec) break;  // end of stream, the bound, or any failure
        }
        tcp.expires_never();
    }

    static constexpr std::chrono::milliseconds LINGER{500};

    void drop() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<WebSocket> WebSocket::connect(std::string url, Fields headers, WsOptions options) {
    const WsUrl u = parse_wss_url(url);
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex, make_client_tls_context());
    impl->options = options;
    impl->where = u.host + ":" + u.port;
    auto& tcp_layer = beast::get_lowest_layer(impl->ws);

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, as_tuple_awaitable);
    if (rec == asio::error::operation_aborted) throw_cancelled(rec);
    if (rec) throw WebSocketError("Cannot resolve " + u.host + ": " + rec.message());

    tcp_layer.expires_after(options.connect_timeout);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, as_tuple_awaitable);
    if (cec == asio::error::operation_aborted) throw_cancelled(cec);
    if (cec) throw WebSocketError("Cannot connect to " + impl->where + ": " + cec.message());

    SSL* ssl_handle = impl->ws.next_layer().native_handle();
    if (is_ip_literal(u.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), u.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_handle, u.host.c_str());
        SSL_set1_host(ssl_handle, u.host.c_str());
    }
    tcp_layer.expires_after(options.connect_timeout);
    auto [tec] = co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                                as_tuple_awaitable);
    if (tec == asio::error::operation_aborted) throw_cancelled(tec);
    if (tec) {
        const long verify = SSL_get_verify_result(ssl_handle);
        throw WebSocketError(
            describe_tls_failure("TLS handshake with " + impl->where + " failed: " + tec.message(),
                                 verify),
            verify != X509_V_OK);
    }

    // From here on the WebSocket layer's own time-outs apply.
    tcp_layer.expires_never();
    impl->ws.set_option(websocket::stream_base::timeout{options.connect_timeout,
                                                        websocket::stream_base::none(), false});
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Norvale/1.0.0");
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    impl->ws.read_message_max(0);  // bounded by receive()

    const std::string host_header = u.port == "443" ? u.host : impl->where;
    websocket::response_type res;
    auto [hec] = co_await impl->ws.async_handshake(res, host_header, u.target, as_tuple_awaitable);
    if (hec == asio::error::operation_aborted) throw_cancelled(hec);
    if (hec == websocket::error::upgrade_declined) {
        impl->drop();
        throw HandshakeRejected(res.result_int(), std::string(res.reason()), res.body());
    }
    if (hec) {
        throw WebSocketError("WebSocket handshake with " + impl->where +
                             " failed: " + hec.message());
    }
    impl->ws.set_option(
        websocket::stream_base::timeout{options.connect_timeout, options.idle_timeout, true});
    co_return WebSocket(std::move(impl));
}

asio::awaitable<void> WebSocket::send_text(std::string_view text) {
    impl_->ws.text(true);
    auto [ec, n] =
        co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), as_tuple_awaitable);
    if (ec) impl_->fail(ec, "Sending to");
}

asio::awaitable<void> WebSocket::send_binary(std::span<const std::uint8_t> bytes) {
    impl_->ws.binary(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                                  as_tuple_awaitable);
    if (ec) impl_->fail(ec, "Sending to");
}

asio::awaitable<std::optional<WsMessage>> WebSocket::receive() {
    impl_->buffer.clear();
    // Piece by piece so the bound is ours to enforce: Beast's own limit ends
    // in a closing handshake whose failure would hide the reason.
    constexpr std::size_t PIECE = 64 * 1024;
    do {
        const std::size_t room = impl_->options.message_max + 1 - impl_->buffer.size();
        auto [ec, n] = co_await impl_->ws.async_read_some(impl_->buffer, std::min(PIECE, room),
                                                          as_tuple_awaitable);
        if (ec == websocket::error::closed &&
            impl_->ws.reason().code == websocket::close_code::normal)
            co_return std::nullopt;
        if (ec) impl_->fail(ec, "Connection to");
        if (impl_->buffer.size() > impl_->options.message_max) {
            impl_->drop();
            throw WebSocketError(impl_->where + " sent a message larger than " +
                                 size_text(impl_->options.message_max) +
                                 "; the connection was dropped");
        }
    } while (!impl_->ws.is_message_done());
    WsMessage msg;
    msg.binary = !impl_->ws.got_text();
    msg.data = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.clear();
    co_return msg;
}

asio::awaitable<void> WebSocket::close() {
    if (!impl_) co_return;
    if (impl_->ws.is_open()) {
        impl_->ws.set_option(websocket::stream_base::timeout{
            impl_->options.close_timeout, websocket::stream_base::none(), false});
        auto [ec] =
            co_await impl_->ws.async_close(websocket::close_code::normal, as_tuple_awaitable);
        (void)ec;  // whatever happened, the socket goes below
    }
    co_await impl_->linger();
    impl_->drop();
}

void WebSocket::abort() {
    if (impl_) impl_->drop();
}

bool WebSocket::is_open() const {
    return impl_ && impl_->ws.is_open();
}

}  // namespace norvale::net
