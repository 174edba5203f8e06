#pragma once
// Internals shared by the two Beast translation units of Server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <map>

#include "net/loop.h"
#include "standin/server.h"

namespace norvale::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Coroutines hold it by reference: the server joins its thread before it goes.
struct Server::State {
    explicit State(Mode m) : tls(asio::ssl::context::tls_server), mode(m) {}

    net::LoopThread loop{"standin"};  // first: destroyed last, after everything that uses it
    asio::io_context& ioc = loop.context();
    asio::ssl::context tls;
    Mode mode;
    asio::ip::tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::atomic<std::size_t> next_peer{0};
    std::atomic<std::size_t> accepted{0};

    Monitor monitor;  // guards what follows
    std::map<std::pair<std::string, std::string>, HttpHandler> routes;
    std::map<std::string, WsEndpoint> endpoints;
    std::vector<Request> requests;
    AnswerObserver answered;
};

// Serves an accepted upgrade request on a TLS connection until it ends.
asio::awaitable<void> serve_websocket(Server::State& state, TlsStream stream,
                                      http::request<http::string_body> req, WsEndpoint endpoint,
                                      Request recorded);

}  // namespace norvale::standin
