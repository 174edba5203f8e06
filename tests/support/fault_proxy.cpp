#include "tests/support/fault_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <thread>

namespace norvale::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Link {
    explicit Link(asio::io_context& io) : client(io), upstream(io) {}
    tcp::socket client;
    tcp::socket upstream;
    bool swallowing = false;  // black-holed: read, never forwarded
    bool closed = false;
};

void reset(tcp::socket& s) {
    boost::system::error_code ec;
    if (!s.is_open()) return;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

void reset(Link& link) {
    link.closed = true;
    reset(link.client);
    reset(link.upstream);
}

}  // namespace

struct FaultProxy::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t upstream_port = 0;
    Mode mode = Mode::pass;
    std::list<std::shared_ptr<Link>> links;  // the proxy's thread only
    std::atomic<std::size_t> accepted{0};
    std::thread thread;

    asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
        std::array<char, 16384> buf;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await from.async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || link->closed) break;
            if (link->swallowing) continue;
            co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        // One side ended: the other learns it the same way.
        if (!link->closed) {
            link->closed = true;
            boost::system::error_code ec;
            link->client.shutdown(tcp::socket::shutdown_both, ec);
            link->upstream.shutdown(tcp::socket::shutdown_both, ec);
            link->client.close(ec);
            link->upstream.close(ec);
        }
        links.remove(link);
    }

    asio::awaitable<void> serve(std::shared_ptr<Link> link) {
        if (mode == Mode::down) {
            reset(*link);
            co_return;
        }
        links.push_back(link);
        if (mode == Mode::black_hole) {
            link->swallowing = true;
            co_await pump(link, link->client, link->upstream);
            co_return;
        }
        boost::system::error_code ec;
        co_await link->upstream.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), upstream_port),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec || link->closed) {
            reset(*link);
            links.remove(link);
            co_return;
        }
        asio::co_spawn(io, pump(link, link->upstream, link->client), asio::detached);
        co_await pump(link, link->client, link->upstream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto link = std::make_shared<Link>(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(link->client,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            ++accepted;
            asio::co_spawn(io, serve(std::move(link)), asio::detached);
        }
    }

    void apply(Mode m) {
        mode = m;
        for (auto& link : links) {
            if (m == Mode::down) reset(*link);
            if (m == Mode::black_hole) link->swallowing = true;
        }
    }
};

FaultProxy::FaultProxy(std::uint16_t upstream_port) : state_(std::make_shared<State>()) {
    state_->upstream_port = upstream_port;
    const tcp::endpoint here(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(here.protocol());
    state_->acceptor.bind(here);
    state_->acceptor.listen();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

FaultProxy::~FaultProxy() {
    asio::post(state_->io, [state = state_] {
        boost::system::error_code ec;
        state->acceptor.close(ec);
        state->apply(Mode::down);
        state->io.stop();
    });
    state_->thread.join();
}

std::uint16_t FaultProxy::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string FaultProxy::host_port() const {
    return "127.0.0.1:" + std::to_string(port());
}

void FaultProxy::set(Mode mode) {
    std::promise<void> done;
    asio::post(state_->io, [this, mode, &done] {
        state_->apply(mode);
        done.set_value();
    });
    done.get_future().wait();
}

std::size_t FaultProxy::accepted() const {
    return state_->accepted.load();
}

}  // namespace norvale::test
