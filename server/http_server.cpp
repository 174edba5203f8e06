/*
 * Accepts connections, reads requests one after another on each, hands them to the blocking
 * handler and writes its answers. Every connection is a coroutine on its own strand: accept_loop
 * spawns serve, which sets up plain or TLS transport and runs session for the keep-alive loop.
 * Only the handler call moves to the worker pool; the coroutine waits for it without blocking an
 * I/O thread. The set of connections and their busy flags, each under its mutex, let drain tell
 * idle connections from working ones and wait until the set is empty.
 */
#include "server/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "net/https.h"
#include "server/log.h"

namespace norvale::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Errors come back as values beside the result, so a time-out or a closed peer is handled in line
// instead of thrown.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string request_id() {
    // One generator a thread, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id(16, '0');
    auto v = rng();
    // Each of the 16 characters takes four bits, lowest first: a value ending in hex 2f gives an
    // id starting with "f2".
    for (auto& c : id) {
        c = hex[v & 15];
        v >>= 4;
    }
    return id;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // unsigned char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One connection, as the drain sees it.
struct Conn {
    std::mutex mutex;
    // Guarded by mutex. True from a request read in full until its answer is written; a request
    // still arriving counts as idle.
    bool busy = false;
    tcp::socket* socket = nullptr;  // while the connection is served
};

}  // namespace

struct HttpServer::State {
    // Declared before io and workers, whose sizes are read from it; members are initialised in
    // this order.
    HttpServerOptions options;
    Handler handler;
    asio::io_context io;
    asio::thread_pool workers;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tls;
    std::vector<std::thread> threads;
    std::atomic<bool> draining{false};
    std::mutex mutex;
    std::condition_variable idle;
    std::set<std::shared_ptr<Conn>> conns;

    State(HttpServerOptions o, Handler h)
        : options(std::move(o)),
          handler(std::move(h)),
          io(options.io_threads),
          workers(static_cast<std::size_t>(options.workers)),
          acceptor(io) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> session(Stream& stream, Conn& conn, const std::string& address);
    HttpIn request_of(const http::request<http::string_body>& req, const std::string& address);
};

HttpIn HttpServer::State::request_of(const http::request<http::string_body>& req,
                                     const std::string& address) {
    HttpIn in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    const auto q = in.target.find('?');
    // "/a?x=1" gives the path "/a"; without a '?' q is npos and the whole target is the path.
    // Nothing is decoded here.
    in.path = in.target.substr(0, q);
    if (q != std::string::npos)
        for (auto& [k, v] : net::parse_form(std::string_view(in.target).substr(q + 1)))
            in.query.emplace(k, v);
    const char* forwarded =
        options.proxies.header == ForwardedHeader::forwarded ? "forwarded" : "x-forwarded-for";
    for (const auto& f : req) {
        // For a repeated header the first value stays, except for the forwarding header chosen
        // above: lines "a" and "b" become "a,b".
        auto [it, added] =
            in.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
        // A chain may come in several lines; in order, they are one list.
        if (!added && it->first == forwarded) it->second += "," + std::string(f.value());
    }
    in.body = req.body();
    in.peer_address = address;
    // With no trusted proxy the forwarding header is ignored and the TCP peer counts as the
    // client.
    in.client_address = options.proxies.trusted.empty()
                            ? address
                            : client_address(address, in.header(forwarded), options.proxies);
    in.request_id = request_id();
    return in;
}

template <class Stream>
asio::awaitable<void> HttpServer::State::session(Stream& stream, Conn& conn,
                                                 const std::string& address) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        {
            // The lock lives in its own block, since a coroutine may resume on another thread and
            // must not hold a mutex over co_await. Clearing busy and reading draining together
            // means that either this loop sees the drain or drain sees an idle connection.
            std::lock_guard lock(conn.mutex);
            conn.busy = false;
            if (draining) co_return;
        }
        // One deadline for the whole read. After the first request it also covers the wait for the
        // next one to begin.
        beast::get_lowest_layer(stream).expires_after(first ? options.read_timeout
                                                            : options.idle_timeout);
        first = false;
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.max_body);
        parser.header_limit(16 * 1024);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        (void)n;
        std::optional<HttpOut> refused;
        if (ec == http::error::body_limit) {
            refused = error_answer(413, "too_large");
        } else if (ec == http::error::header_limit) {
            refused = error_answer(431, "too_large");
        } else if (ec) {
            // Ends without an answer: the peer left, the time ran out, the request was malformed,
            // or drain closed the socket.
            co_return;
        }
        {
            std::lock_guard lock(conn.mutex);
            conn.busy = true;
        }
        // The logged time runs from here to the handler's end, without reading the request or
        // writing the answer.
        const auto start = std::chrono::steady_clock::now();
        auto& req = parser.get();
        const HttpIn in = request_of(req, address);
        HttpOut out;
        if (refused) {
            out = *refused;
        } else {
            // The pool is joined before the state goes, so `this` outlives the call.
            out = co_await asio::co_spawn(
                workers, [this, &in]() -> asio::awaitable<HttpOut> { co_return handler(in); },
                asio::use_awaitable);
        }
        const auto ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        nlohmann::ordered_json line{
            {"request_id", in.request_id}, {"uid", out.uid},
            {"method", in.method},         {"route", in.path},
            {"status", out.status},        {"duration_ms", std::round(ms * 100) / 100},
            {"address", in.client_address}};
        // Logged only when a proxy stands between, so the line names both ends.
        if (in.client_address != address) line["peer"] = address;
        log_event("info", "request", std::move(line));
        http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
        res.set(http::field::server, "norvale-server");
        res.set(http::field::content_type, out.content_type);
        res.set("X-Request-Id", in.request_id);
        // set replaces a field of the same name: a handler's header overrides the ones above, and
        // of two with one name the last stays.
        for (const auto& [k, v] : out.headers) res.set(k, v);
        res.body() = std::move(out.body);
        // After a refusal the rest of the request is unread and would be taken for the next one,
        // so the connection can't be kept.
        const bool keep = !refused && req.keep_alive() && !draining;
        res.keep_alive(keep);
        // Sets Content-Length from the body, so it comes after the body is in place.
        res.prepare_payload();
        // A new deadline, because the one for the read kept running while the handler worked.
        beast::get_lowest_layer(stream).expires_after(options.read_timeout);
        auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
        (void)wn;
        if (wec || !keep) co_return;
    }
}

asio::awaitable<void> HttpServer::State::serve(tcp::socket socket) {
    auto conn = std::make_shared<Conn>();
    conn->socket = &socket;
    {
        std::lock_guard lock(mutex);
        conns.insert(conn);
    }
    std::string address;
    boost::system::error_code ec;
    // Read before the socket is moved into a stream. If the peer is already gone the address stays
    // empty.
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) address = remote.address().to_string();
    try {
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
            conn->socket = &beast::get_lowest_layer(stream).socket();
            beast::get_lowest_layer(stream).expires_after(options.read_timeout);
            auto [hec] =
                co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
            if (!hec) {
                co_await session(stream, *conn, address);
                // Bounds the TLS goodbye, so a peer that never answers it can't hold the
                // connection for long.
                beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
                co_await stream.async_shutdown(tuple_awaitable);
            }
            // Cleared before the stream is destroyed, so a close that drain posted earlier finds
            // null when it runs.
            std::lock_guard lock(conn->mutex);
            conn->socket = nullptr;
        } else {
            beast::tcp_stream stream(std::move(socket));
            conn->socket = &stream.socket();
            co_await session(stream, *conn, address);
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            std::lock_guard lock(conn->mutex);
            conn->socket = nullptr;
        }
    } catch (const std::exception& e) {
        log_event("warn", "connection_failed", {{"detail", e.what()}});
    }
    std::lock_guard lock(mutex);
    // Taken out only after the session has ended; drain waits for the set to become empty.
    conns.erase(conn);
    idle.notify_all();
}

asio::awaitable<void> HttpServer::State::accept_loop() {
    for (;;) {
        // The new socket gets its own strand, so its handlers never run at the same time though
        // several threads run io.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
        if (draining || ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : state_(std::make_unique<State>(std::move(options), std::move(handler))) {
    auto& s = *state_;
    // The certificate file alone switches TLS on; without it tls stays empty and serve speaks
    // plain HTTP.
    if (!s.options.tls_cert_file.empty()) {
        s.tls.emplace(asio::ssl::context::tls_server);
        s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
        s.tls->use_certificate_chain_file(s.options.tls_cert_file);
        s.tls->use_private_key_file(s.options.tls_key_file, asio::ssl::context::pem);
    }
    const tcp::endpoint ep(asio::ip::make_address(s.options.address), s.options.port);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(ep);
    // Clients can connect from here on, but wait in the system's queue until start() runs the
    // accept loop.
    s.acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() {
    auto& s = *state_;
    s.draining = true;
    // Pending coroutines are left where they stand. The I/O threads go first, then the pool, whose
    // join waits for handlers still running.
    s.io.stop();
    for (auto& t : s.threads) t.join();
    s.workers.join();
}

std::uint16_t HttpServer::port() const {
    // Asks the socket rather than the options, so port 0 gives the port the system chose. Throws
    // once the acceptor is closed.
    return state_->acceptor.local_endpoint().port();
}

void HttpServer::start() {
    auto& s = *state_;
    // Spawned before the threads start, because run() returns at once when there is no work.
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    for (int i = 0; i < s.options.io_threads; ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

bool HttpServer::drain(std::chrono::milliseconds bound) {
    auto& s = *state_;
    s.draining = true;
    asio::post(s.io, [&s] {
        boost::system::error_code ec;
        s.acceptor.close(ec);
    });
    {
        std::lock_guard lock(s.mutex);
        for (const auto& conn : s.conns) {
            // Lock order is the state's mutex, then the connection's; serve never holds both.
            std::lock_guard cl(conn->mutex);
            if (conn->busy || !conn->socket) continue;
            // Idle: close it on its own strand.
            asio::post(conn->socket->get_executor(), [conn] {
                std::lock_guard l(conn->mutex);
                boost::system::error_code ec;
                // Checked again, since a request may have been read in full after the post. That
                // one is answered, and its connection closes because draining is set.
                if (conn->socket && !conn->busy) conn->socket->close(ec);
            });
        }
    }
    std::unique_lock lock(s.mutex);
    return s.idle.wait_for(lock, bound, [&s] { return s.conns.empty(); });
}

}  // namespace norvale::server
