// The WebSocket side of Server: one reader and one writer per connection; the
// writer runs the queued actions in order (chat-server pattern, a timer as the
// wake-up).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <iostream>

#include "net/endpoints.h"
#include "standin/server_state.h"

namespace norvale::standin {

namespace websocket = beast::websocket;
using WsStream = websocket::stream<TlsStream>;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A message over this size fails the read, which ends the connection.
constexpr std::size_t MESSAGE_LIMIT = 64 * 1024 * 1024;

// The queue, the ended flag and the wake-up timer are touched only on the loop thread, which is
// why they need no lock. Objects must be owned by a shared_ptr, since perform() uses
// shared_from_this.
class Peer : public WsPeer, public std::enable_shared_from_this<Peer> {
  public:
    Peer(Server::State& s, WsStream ws, WsEndpoint endpoint, std::size_t id)
        : state_(s), ws_(std::move(ws)), endpoint_(std::move(endpoint)), id_(id), wake_(s.ioc) {}

    std::size_t id() const override { return id_; }

    void perform(WsActions actions) override {
        // Posting moves the work to the loop thread and keeps the peer alive until it is done. A
        // writer busy with a step misses the cancel but finds the new steps when it next checks
        // the queue. Steps that arrive after the writer has ended are never run.
        asio::post(state_.ioc, [self = shared_from_this(), actions = std::move(actions)]() mutable {
            for (auto& a : actions) self->queue_.push_back(std::move(a));
            self->wake_.cancel();
        });
    }

    asio::awaitable<void> run(const Request& handshake) {
        using namespace asio::experimental::awaitable_operators;
        // on_open finishes before reading starts, so on_frame cannot come first. If it throws,
        // neither loop runs, but on_close is still called.
        if (call([&] {
                if (endpoint_.on_open) endpoint_.on_open(*this, handshake);
            })) {
            co_await (reader() && writer());
        }
        // Closes the socket on every path, so it is already closed when on_close runs. A second
        // drop does no harm, as errors are ignored.
        drop();
        call([&] {
            if (endpoint_.on_close) endpoint_.on_close(*this);
        });
    }

  private:
    // A stand-in whose handler throws loses the connection, not the server.
    template <class F>
    bool call(F&& f) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            std::cerr << "standin: WebSocket handler failed: " << e.what() << '\n';
            return false;
        }
    }

    // No closing handshake is made. A read under way fails as a result, which is how the reader
    // learns of it.
    void drop() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                       ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void end() {
        ended_ = true;
        wake_.cancel();
    }

    asio::awaitable<void> reader() {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, as_tuple_awaitable);
            if (ec) break;
            // A read delivers a whole message, even one sent in fragments. The buffer is emptied
            // below because the next read appends to it.
            WsFrame frame{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
            buffer.consume(buffer.size());
            if (!call([&] {
                    if (endpoint_.on_frame) endpoint_.on_frame(*this, frame);
                })) {
                drop();
                break;
            }
        }
        end();
    }

    asio::awaitable<void> writer() {
        for (;;) {
            if (queue_.empty()) {
                // Checked only when the queue is empty, so steps already queued are still tried
                // after the reader has ended.
                if (ended_) co_return;
                // A new timer counts as expired and would return at once; at the maximum it waits
                // until cancelled. No wake-up is lost, as nothing else runs on this thread between
                // the check and the wait.
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(as_tuple_awaitable);
                continue;
            }
            WsAction a = std::move(queue_.front());
            queue_.pop_front();
            boost::system::error_code ec;
            switch (a.kind) {
                case WsAction::Kind::text:
                case WsAction::Kind::binary: {
                    ws_.text(a.kind == WsAction::Kind::text);
                    std::tie(ec, std::ignore) =
                        co_await ws_.async_write(asio::buffer(a.data), as_tuple_awaitable);
                    break;
                }
                // Skips the WebSocket framing but not TLS, so the client decrypts these bytes and
                // meets them as a frame.
                case WsAction::Kind::raw:
                    std::tie(ec, std::ignore) = co_await asio::async_write(
                        ws_.next_layer(), asio::buffer(a.data), as_tuple_awaitable);
                    break;
                case WsAction::Kind::pause: {
                    // A timer of its own, because each perform() cancels wake_ and would cut the
                    // pause short. The pause also runs its full length if the client leaves, and
                    // on_close waits for it.
                    asio::steady_timer timer(state_.ioc, a.delay);
                    co_await timer.async_wait(as_tuple_awaitable);
                    break;
                }
                case WsAction::Kind::close:
                    // Sends the close frame and waits for the client's, up to the 10-second limit
                    // set in serve_websocket. Steps queued behind it are discarded.
                    std::tie(ec) = co_await ws_.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(a.close_code),
                                                a.data),
                        as_tuple_awaitable);
                    end();
                    co_return;
                case WsAction::Kind::drop:
                    drop();
                    end();
                    co_return;
            }
            if (ec) {
                drop();
                end();
                co_return;
            }
        }
    }

    Server::State& state_;
    WsStream ws_;
    WsEndpoint endpoint_;
    std::size_t id_;
    asio::steady_timer wake_;
    std::deque<WsAction> queue_;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<void> serve_websocket(Server::State& state, TlsStream stream,
                                      http::request<http::string_body> req, WsEndpoint endpoint,
                                      Request recorded) {
    WsStream ws(std::move(stream));
    // Ten seconds for the opening and closing handshakes, no idle limit and no keep-alive pings,
    // so a silent connection stays open.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, net::STANDIN_SERVER); }));
    ws.read_message_max(MESSAGE_LIMIT);
    // Answers the request already read instead of reading another. The options above must be set
    // by now, since the decorator changes this response.
    auto [ec] = co_await ws.async_accept(req, as_tuple_awaitable);
    // No Peer exists yet, so on_open and on_close are not called and no id is used up.
    if (ec) co_return;
    auto peer =
        std::make_shared<Peer>(state, std::move(ws), std::move(endpoint), state.next_peer++);
    // This coroutine owns both the peer and the recorded request, so the reference passed here
    // holds until run() ends.
    co_await peer->run(recorded);
}

}  // namespace norvale::standin
