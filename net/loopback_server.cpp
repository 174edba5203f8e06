#include "net/loopback_server.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "net/loop.h"

namespace norvale::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct LoopbackHttpServer::State {
    LoopThread loop{"loopback-http"};  // first member: destroyed last, after its coroutines
    asio::io_context& ioc = loop.context();
    tcp::acceptor acceptor{ioc};
    Handler handler;
    std::mutex mutex;
    bool stopped = false;
    std::atomic<std::thread::id> loop_thread{};  // set by the loop's first step
};

namespace {

// Coroutines hold a plain pointer: they live inside the state's io_context, so a
// shared one would keep the state alive forever.
using StatePtr = LoopbackHttpServer::State*;

asio::awaitable<void> serve(StatePtr state, tcp::socket socket) {
    try {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::use_awaitable);
        LoopbackReply reply;
        try {
            reply = state->handler({std::string(req.method_string()), std::string(req.target())});
        } catch (const std::exception&) {
            reply = {500, "text/plain; charset=utf-8", "error"};
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        res.set(http::field::content_type, reply.content_type);
        res.keep_alive(false);
        res.body() = std::move(reply.body);
        res.prepare_payload();  // Content-Length in bytes
        co_await http::async_write(socket, res, asio::use_awaitable);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
    } catch (const std::exception&) {
        // A client that went away or sent garbage ends only its own connection.
    }
}

asio::awaitable<void> accept_loop(StatePtr state) {
    asio::steady_timer pause(state->ioc);
    while (state->acceptor.is_open()) {
        auto [ec, socket] =
            co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            asio::co_spawn(state->ioc, serve(state, std::move(socket)), asio::detached);
            continue;
        }
        if (ec == asio::error::operation_aborted) break;
        // A failed accept (out of descriptors, a connection reset before it was
        // taken) must not leave the port deaf for the rest of the wait; the pause
        // keeps a lasting failure from spinning.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    try {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
        state_->acceptor.open(endpoint.protocol());
        state_->acceptor.bind(endpoint);
        state_->acceptor.listen();
        port_ = state_->acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::system_category(), e.what());
    }
    asio::post(state_->ioc, [s = state_.get()] { s->loop_thread = std::this_thread::get_id(); });
    asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    shutdown();
}

void LoopbackHttpServer::shutdown() {
    bool first = false;
    {
        std::lock_guard lock(state_->mutex);
        first = !std::exchange(state_->stopped, true);
    }
    boost::system::error_code ec;
    if (state_->loop_thread.load() == std::this_thread::get_id()) {
        // A handler ends the server: its owner joins the thread later.
        if (first) state_->acceptor.close(ec);
        state_->ioc.stop();
        return;
    }
    // The server thread only runs short steps and the handler's answer; once
    // joined, nothing else touches the acceptor.
    state_->loop.stop();
    state_->acceptor.close(ec);
}  // open connections go with their coroutines, when the loop goes

}  // namespace norvale::net
