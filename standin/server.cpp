/*
 * Runs a loopback server on one event loop: an accept loop starts a coroutine per connection,
 * which reads requests in turn, records each one and answers it from the route table. In the TLS
 * modes a handshake comes first, and an accepted WebSocket upgrade moves the stream to
 * serve_websocket for good. The public methods, callable from other threads, meet the coroutines
 * in State, whose monitor guards the routes, endpoints, recorded requests and observer. Callbacks
 * are copied out under that lock and called after it is released.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cctype>

#include "net/endpoints.h"
#include "net/https.h"
#include "net/loop.h"
#include "standin/pki.h"
#include "standin/server_state.h"

namespace norvale::standin {

using tcp = asio::ip::tcp;

namespace {

// Errors come back as values instead of exceptions, so a lost connection ends its coroutine
// through an ordinary branch.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t BODY_LIMIT = 64 * 1024 * 1024;
constexpr auto IDLE_LIMIT = std::chrono::seconds(30);

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Copies everything, so the record outlives the parsed message. For "/a?x=1&y=2" the path is "/a"
// and the query holds x=1 and y=2; without '?', q is npos and the path is the whole target.
Request record_of(const http::request<http::string_body>& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view target = req.target();
    std::size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        for (auto& [name, value] : net::parse_form(target.substr(q + 1)))
            r.query.emplace_back(std::move(name), std::move(value));
    }
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

// insert adds a field where set would replace it, so a name repeated in r.headers goes out
// repeatedly. prepare_payload comes last because it derives Content-Length from the finished body.
http::response<http::string_body> http_answer(const Response& r, unsigned version,
                                              bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, net::STANDIN_SERVER);
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// The key is the exact method and the path without its query, so a POST to a path routed only for
// GET gets 404. The handler runs on a copy outside the lock; under it, a handler calling route()
// or requests() would deadlock on the mutex.
Response dispatch(Server::State& s, const Request& req) {
    HttpHandler handler = s.monitor.read([&]() -> HttpHandler {
        auto it = s.routes.find({req.method, req.path});
        return it == s.routes.end() ? HttpHandler() : it->second;
    });
    if (!handler) return Response::json(404, R"({"error":"no such route"})");
    try {
        return handler(req);
    } catch (const std::exception& e) {
        // json() leaves the JSON content type in place, which the exception text does not fit, so
        // it is replaced.
        Response failed = Response::json(500, e.what());
        failed.content_type = "text/plain; charset=utf-8";
        return failed;
    }
}

template <class Stream>
void close_stream(Stream& stream) {
    // Errors are ignored because the peer may already have gone. On a TLS stream this ends the TCP
    // connection without a TLS closing message.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).close();
}

// A chunked answer, piece by piece; false when the connection is to end
// (a write failed, or the answer is cut on purpose).
template <class Stream>
asio::awaitable<bool> write_pieces(Stream& stream, const Response& r, unsigned version,
                                   bool keep_alive) {
    http::response<http::empty_body> head{static_cast<http::status>(r.status), version};
    head.set(http::field::server, "norvale-standin");
    if (!r.content_type.empty()) head.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) head.insert(name, value);
    head.keep_alive(keep_alive);
    head.chunked(true);
    // Only the header is written from this message; the chunks follow by hand. The serializer
    // refers to head, so both stay alive across the write.
    http::response_serializer<http::empty_body> serializer{head};
    beast::get_lowest_layer(stream).expires_after(IDLE_LIMIT);
    auto [hec, hn] = co_await http::async_write_header(stream, serializer, as_tuple_awaitable);
    if (hec) co_return false;
    for (const auto& piece : r.pieces) {
        if (piece.delay.count() > 0) co_await net::sleep_for(piece.delay);
        // Set anew after the pause, so a piece delayed by 40 seconds still has the full 30 for its
        // write.
        beast::get_lowest_layer(stream).expires_after(IDLE_LIMIT);
        // Each piece becomes one chunk and needs some data: in chunked coding a chunk of size zero
        // marks the end of the body.
        auto [ec, n] = co_await asio::async_write(
            stream, http::make_chunk(asio::buffer(piece.data)), as_tuple_awaitable);
        if (ec) co_return false;
    }
    // Without the last chunk the client can tell that the body is incomplete.
    if (r.cut) co_return false;
    auto [lec, ln] =
        co_await asio::async_write(stream, http::make_chunk_last(), as_tuple_awaitable);
    co_return !lec;
}

template <class Stream>
asio::awaitable<void> serve_http(Server::State& s, Stream stream) {
    // Lives across requests, because a read may take in bytes of the next one, which must still be
    // there on the next turn.
    beast::flat_buffer buffer;
    for (;;) {
        beast::get_lowest_layer(stream).expires_after(IDLE_LIMIT);
        // A parser handles a single message, so each turn needs a fresh one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
        // Covers a client that has closed, an idle timeout, malformed input and a body over the
        // limit. Nothing is recorded or answered then.
        if (ec) co_return;
        http::request<http::string_body> req = parser.release();
        Request recorded = record_of(req);
        // Recorded before any answer is sent, so a client that has its answer can count on finding
        // the request in requests(). The update also wakes wait_for_requests.
        s.monitor.update([&] { s.requests.push_back(recorded); });

        if (beast::websocket::is_upgrade(req)) {
            auto endpoint = s.monitor.read([&]() -> std::optional<WsEndpoint> {
                auto it = s.endpoints.find(recorded.path);
                if (it == s.endpoints.end()) return std::nullopt;
                return it->second;
            });
            std::optional<Response> refusal;
            if (!endpoint) {
                refusal = Response::json(404, R"({"error":"no such endpoint"})");
            } else if constexpr (!std::is_same_v<Stream, TlsStream>) {
                refusal = Response::json(400, R"({"error":"WebSocket needs TLS here"})");
            } else if (endpoint->on_handshake) {
                refusal = endpoint->on_handshake(recorded);
            }
            if (!refusal) {
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    // The WebSocket stream keeps its own timeouts; the 30-second deadline left on
                    // the TCP layer would otherwise end a long connection.
                    beast::get_lowest_layer(stream).expires_never();
                    co_await serve_websocket(s, std::move(stream), std::move(req),
                                             std::move(*endpoint), std::move(recorded));
                }
                co_return;
            }
            // A refusal is sent whole from status, headers and body; its pieces and cut are not
            // looked at. The connection ends afterwards even if the client asked to keep it.
            if (refusal->delay.count() > 0) co_await net::sleep_for(refusal->delay);
            if (refusal->drop) co_return;
            auto res = http_answer(*refusal, req.version(), false);
            co_await http::async_write(stream, res, as_tuple_awaitable);
            close_stream(stream);
            co_return;
        }

        // The handler runs to its end on the loop thread and holds up the other connections
        // meanwhile. The delay below is awaited, so a slow answer is better made with
        // Response::delay.
        Response answer = dispatch(s, recorded);
        if (answer.delay.count() > 0) co_await net::sleep_for(answer.delay);
        if (answer.drop) {
            close_stream(stream);
            co_return;
        }
        if (!answer.pieces.empty()) {
            if (!co_await write_pieces(stream, answer, req.version(), req.keep_alive())) {
                close_stream(stream);
                co_return;
            }
            // Reached only after the last chunk was written, so an answer that was cut or failed
            // is not reported. The copy lets the observer call back into the server without
            // meeting the lock.
            const AnswerObserver observer = s.monitor.read([&] { return s.answered; });
            if (observer) observer(recorded, answer);
            if (!req.keep_alive()) {
                close_stream(stream);
                co_return;
            }
            continue;
        }
        auto res = http_answer(answer, req.version(), req.keep_alive());
        beast::get_lowest_layer(stream).expires_after(IDLE_LIMIT);
        auto [wec, wn] = co_await http::async_write(stream, res, as_tuple_awaitable);
        if (!wec) {
            const AnswerObserver observer = s.monitor.read([&] { return s.answered; });
            if (observer) observer(recorded, answer);
        }
        if (wec || !res.keep_alive()) {
            close_stream(stream);
            co_return;
        }
    }
}

asio::awaitable<void> serve_tls(Server::State& s, tcp::socket socket) {
    TlsStream stream(std::move(socket), s.tls);
    beast::get_lowest_layer(stream).expires_after(IDLE_LIMIT);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
    if (ec) co_return;  // e.g. the client refused our certificate
    co_await serve_http(s, std::move(stream));
}

// Each connection gets its own coroutine, so a slow client does not hold up accepting. An aborted
// accept or a closed acceptor ends the loop; other errors concern one attempt and are passed over.
// The count rises before the TLS handshake and so includes clients that then reject the
// certificate.
asio::awaitable<void> listen(Server::State& s) {
    for (;;) {
        auto [ec, socket] = co_await s.acceptor.async_accept(as_tuple_awaitable);
        if (ec == asio::error::operation_aborted || !s.acceptor.is_open()) co_return;
        if (ec) continue;
        ++s.accepted;
        if (s.mode == Server::Mode::plain) {
            asio::co_spawn(s.ioc, serve_http(s, beast::tcp_stream(std::move(socket))),
                           asio::detached);
        } else {
            asio::co_spawn(s.ioc, serve_tls(s, std::move(socket)), asio::detached);
        }
    }
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// Unlike header(), this compares names with case. For "x=1&x=2" the value of x is "1"; a name
// present without a value gives an empty string, not nullopt.
std::optional<std::string> Request::query_value(std::string_view name) const {
    for (const auto& [n, v] : query) {
        if (n == name) return v;
    }
    return std::nullopt;
}

Response Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

WsAction WsAction::text(std::string text) {
    WsAction a;
    a.kind = Kind::text;
    a.data = std::move(text);
    return a;
}

WsAction WsAction::binary(std::string bytes) {
    WsAction a;
    a.kind = Kind::binary;
    a.data = std::move(bytes);
    return a;
}

WsAction WsAction::garbage() {
    WsAction a;
    a.kind = Kind::raw;
    // FIN with all three reserved bits set and an unknown opcode: no client may accept it.
    a.data = std::string("\xFF\x05garbl", 7);
    return a;
}

WsAction WsAction::pause(std::chrono::milliseconds delay) {
    WsAction a;
    a.kind = Kind::pause;
    a.delay = delay;
    return a;
}

// A close frame carries at most 125 bytes, two of them the code, so the reason may have up to 123.
WsAction WsAction::close(int code, std::string reason) {
    WsAction a;
    a.kind = Kind::close;
    a.close_code = code;
    a.data = std::move(reason);
    return a;
}

WsAction WsAction::drop() {
    WsAction a;
    a.kind = Kind::drop;
    return a;
}

// The accept loop is started last, when certificate, acceptor and port are set, because from then
// on the loop thread uses the state. Setup errors, such as a port already taken, are thrown from
// here.
Server::Server(Mode mode, std::uint16_t port) : state_(std::make_unique<State>(mode)) {
    State& s = *state_;
    if (mode != Mode::plain) {
        const TestPki& pki = TestPki::instance();
        const CertificateKey& cert = mode == Mode::tls ? pki.server() : pki.untrusted_server();
        s.tls.use_certificate_chain(asio::buffer(cert.cert_pem));
        s.tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    s.acceptor.open(where.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(where);
    s.acceptor.listen();
    // Read back from the socket, since with port 0 the number is known only after the bind.
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.ioc, listen(s), asio::detached);
}

Server::~Server() {
    // Must come before the members go: coroutines hold State by reference, and state_ is destroyed
    // only after this body.
    state_->loop.stop();
}

std::uint16_t Server::port() const {
    return state_->port;
}

std::string Server::http_url() const {
    return std::string(state_->mode == Mode::plain ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(state_->port);
}

// The scheme is wss in plain mode too, although upgrades are refused there.
std::string Server::ws_url() const {
    return "wss://127.0.0.1:" + std::to_string(state_->port);
}

// Replaces a handler for the same method and path. A request already dispatched works on its own
// copy, so the old handler may still be running when this returns.
void Server::route(std::string method, std::string path, HttpHandler handler) {
    state_->monitor.update([&] {
        state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
    });
}

// Affects later upgrades only; an open connection keeps the endpoint it was accepted with.
void Server::websocket(std::string path, WsEndpoint endpoint) {
    state_->monitor.update([&] { state_->endpoints[std::move(path)] = std::move(endpoint); });
}

void Server::observe_answers(AnswerObserver observer) {
    state_->monitor.update([&] { state_->answered = std::move(observer); });
}

std::size_t Server::accepted_connections() const {
    return state_->accepted.load();
}

std::vector<Request> Server::requests() const {
    return state_->monitor.read([&] { return state_->requests; });
}

// Counts from the server's start, not from this call: to wait for one more request after three,
// pass 4.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return state_->monitor.wait_for([&] { return state_->requests.size() >= count; }, timeout);
}

}  // namespace norvale::standin
