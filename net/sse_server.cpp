#include "net/sse_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <system_error>

#include "net/loop.h"

namespace norvale::net {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t HEADER_LIMIT = 8 * 1024;

struct Channel;

// One open event stream. Touched only on the server's thread.
struct Viewer {
    Viewer(tcp::socket s, const Channel* c)
        : socket(std::move(s)), wake(socket.get_executor()), channel(c) {}

    tcp::socket socket;
    asio::steady_timer wake;  // cancelled when a frame is queued or the viewer ends
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    Clock::time_point write_started;
    bool ended = false;
    const Channel* channel;

    void end() {
        if (ended) return;
        ended = true;
        boost::system::error_code ec;
        // Discards what the kernel still holds for the viewer as well: a viewer
        // that stopped reading would otherwise keep megabytes of it after the drop.
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        wake.cancel();
    }
};

// What one channel's viewers are sent: each event with its id, the latest
// ones kept for viewers that come back, and the state for everyone else.
struct Channel {
    // Starts every id: ids of another start or another channel never match.
    std::string epoch;      // "<start>.<channel's number>"
    std::uint64_t seq = 0;  // the number in the id of the latest event
    std::shared_ptr<const std::string> replay;
    std::shared_ptr<const std::string> snapshot;  // `replay` with the id of `seq`, made on demand
    std::deque<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> recent;
    std::size_t recent_bytes = 0;
};

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    unsigned char buf[32];
    if (bytes > sizeof buf || RAND_bytes(buf, static_cast<int>(bytes)) != 1)
        // A system_error as the other failures to start are.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no secure random bytes");
    return hex(buf, bytes);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

struct SseServer::State {
    LoopThread loop{"caption-page"};  // first member: destroyed last, after its coroutines
    asio::io_context& ioc = loop.context();
    tcp::acceptor acceptor{ioc};
    SseLimits limits;
    PageHandler page;
    StreamSelector streams;
    std::string host_ip, host_name;  // the Host values we answer to (name: loopback only)
    std::string token;               // empty: none asked for
    std::string start;               // random, the same for this start's channels
    std::vector<std::shared_ptr<Viewer>> viewers;
    std::map<std::string, Channel> channels;
    std::size_t connections = 0;
    std::map<asio::ip::address, std::size_t> per_address;
    std::atomic<std::size_t> viewer_count{0};
    bool stopped = false;  // owner's thread only

    void drop(const std::shared_ptr<Viewer>& v) {
        v->end();
        std::erase(viewers, v);
        viewer_count = viewers.size();
    }

    void send(const std::shared_ptr<Viewer>& v, std::shared_ptr<const std::string> frame) {
        if (v->ended) return;
        // A viewer that can't keep up is dropped instead of buffered without end;
        // the page reconnects and gets the current lines.
        if (v->queued_bytes + frame->size() > limits.max_queued_bytes) {
            drop(v);
            return;
        }
        v->queued_bytes += frame->size();
        v->queue.push_back(std::move(frame));
        v->wake.cancel();
    }

    Channel& channel(const std::string& name) {
        auto [it, added] = channels.try_emplace(name);
        if (added) it->second.epoch = start + "." + std::to_string(channels.size());
        return it->second;
    }

    void publish(Channel& ch, std::shared_ptr<const std::string> event,
                 std::shared_ptr<const std::string> replay) {
        if (replay) {
            ch.replay = std::move(replay);
            ch.snapshot.reset();
        }
        if (!event || event->empty()) {
            // The state changed without an event: a viewer that comes back
            // can't catch up from the kept events, it needs the state.
            if (ch.replay) {
                ++ch.seq;
                ch.recent.clear();
                ch.recent_bytes = 0;
            }
            return;
        }
        ++ch.seq;
        ch.snapshot.reset();
        auto framed = std::make_shared<const std::string>("id: " + ch.epoch + "-" +
                                                          std::to_string(ch.seq) + "\n" + *event);
        ch.recent.emplace_back(ch.seq, framed);
        ch.recent_bytes += framed->size();
        while (!ch.recent.empty() &&
               (ch.recent.size() > limits.replay_events || ch.recent_bytes > limits.replay_bytes)) {
            ch.recent_bytes -= ch.recent.front().second->size();
            ch.recent.pop_front();
        }
        auto all = viewers;  // send() may drop one
        for (const auto& v : all)
            if (v->channel == &ch) send(v, framed);
    }

    // What a viewer of `ch` is sent first: the events after `last_id` when they
    // are all still kept, else the whole state.
    void catch_up(const std::shared_ptr<Viewer>& v, Channel& ch, std::string_view last_id) {
        if (const auto seen = seen_seq(ch, last_id)) {
            if (*seen == ch.seq) return;
            if (*seen < ch.seq && !ch.recent.empty() && ch.recent.front().first <= *seen + 1) {
                for (const auto& [seq, frame] : ch.recent)
                    if (seq > *seen) send(v, frame);
                return;
            }
        }
        if (!ch.replay) return;
        if (!ch.snapshot)
            ch.snapshot = std::make_shared<const std::string>(
                "id: " + ch.epoch + "-" + std::to_string(ch.seq) + "\n" + *ch.replay);
        send(v, ch.snapshot);
    }

    // The number in an id of this channel from this start; none for anything else.
    static std::optional<std::uint64_t> seen_seq(const Channel& ch, std::string_view id) {
        const auto& epoch = ch.epoch;
        if (id.size() <= epoch.size() + 1 || id.substr(0, epoch.size()) != epoch ||
            id[epoch.size()] != '-')
            return std::nullopt;
        id.remove_prefix(epoch.size() + 1);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
        if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
        return n;
    }
};

namespace {

using StatePtr = SseServer::State*;  // coroutines live inside the state's io_context

std::string status_head(int status, std::string_view reason) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

std::string plain_reply(int status, std::string_view reason, std::string_view extra = {}) {
    const std::string body = std::string(reason) + "\n";
    return status_head(status, reason) +
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Connection: close\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string page_reply(const PageReply& r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    std::string head;
    for (const auto& f : res.base()) {
        head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    return status_head(r.status, http::obsolete_reason(res.result())) + head + "\r\n" + r.body;
}

// Writes `frames` until the viewer ends; sends a comment when quiet, so a
// vanished reader is noticed.
asio::awaitable<void> write_events(StatePtr state, std::shared_ptr<Viewer> v) {
    while (!v->ended) {
        if (v->queue.empty()) {
            v->wake.expires_after(state->limits.keepalive);
            auto [ec] = co_await v->wake.async_wait(as_tuple_awaitable);
            if (v->ended) break;
            if (!ec && v->queue.empty())
                state->send(v, std::make_shared<const std::string>(":\n\n"));
            continue;
        }
        const auto frame = v->queue.front();
        v->writing = true;
        v->write_started = Clock::now();
        auto [ec, n] =
            co_await asio::async_write(v->socket, asio::buffer(*frame), as_tuple_awaitable);
        v->writing = false;
        if (ec) break;
        if (!v->queue.empty()) {  // a drop empties nothing; end() leaves the queue as is
            v->queued_bytes -= v->queue.front()->size();
            v->queue.pop_front();
        }
    }
    state->drop(v);
}

// A viewer sends nothing after its request: any byte or the end of the
// connection ends the stream, and frees its place at once.
asio::awaitable<void> watch_viewer(StatePtr state, std::shared_ptr<Viewer> v) {
    char sink[256];
    for (;;) {
        auto [ec, n] = co_await v->socket.async_read_some(asio::buffer(sink), as_tuple_awaitable);
        if (ec || v->ended) break;
    }
    state->drop(v);
}

// Ends writes that have been stuck longer than the bound.
asio::awaitable<void> watchdog(StatePtr state) {
    asio::steady_timer timer(state->ioc);
    const auto tick =
        std::min<Clock::duration>(std::chrono::seconds(1), state->limits.write_timeout / 2);
    for (;;) {
        timer.expires_after(tick);
        auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
        if (ec) co_return;
        const auto now = Clock::now();
        auto viewers = state->viewers;  // drop() edits the list
        for (const auto& v : viewers) {
            if (v->writing && now - v->write_started > state->limits.write_timeout) state->drop(v);
        }
    }
}

asio::awaitable<void> start_stream(StatePtr state, beast::tcp_stream stream, Channel& channel,
                                   std::string last_id) {
    if (state->viewers.size() >= state->limits.max_viewers) {
        const auto reply = plain_reply(503, "Service Unavailable", "Retry-After: 5\r\n");
        co_await asio::async_write(stream, asio::buffer(reply), as_tuple_awaitable);
        co_return;
    }
    auto v = std::make_shared<Viewer>(stream.release_socket(), &channel);
    if (const auto bound = state->limits.dead_peer_timeout; bound.count() > 0) {
        // Its place (and its address's) is freed once unacknowledged data waits
        // this long, instead of when the system gives up.
        const auto ms = static_cast<unsigned int>(bound.count());
        ::setsockopt(v->socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    state->viewers.push_back(v);
    state->viewer_count = state->viewers.size();
    state->send(
        v, std::make_shared<const std::string>("HTTP/1.1 200 OK\r\n"
                                               "Content-Type: text/event-stream; charset=utf-8\r\n"
                                               "Cache-Control: no-store\r\n"
                                               "X-Content-Type-Options: nosniff\r\n"
                                               "Connection: close\r\n\r\n"
                                               "retry: 1000\n\n"));
    state->catch_up(v, channel, last_id);
    asio::co_spawn(state->ioc, watch_viewer(state, v), asio::detached);
    co_await write_events(state, v);
}

// Takes "/<token>" off the front of `target` when it is there (compared in
// constant time, so the answer's timing tells nothing about a guess).
bool strip_token(std::string_view& target, const std::string& token) {
    if (token.empty()) return true;
    if (target.size() < token.size() + 2 || target[0] != '/' || target[token.size() + 1] != '/')
        return false;
    if (CRYPTO_memcmp(target.data() + 1, token.data(), token.size()) != 0) return false;
    target.remove_prefix(token.size() + 1);
    return true;
}

Channel* find_channel(StatePtr state, std::string_view query) {
    std::optional<std::string> name;
    try {
        name = state->streams ? state->streams(query) : std::optional<std::string>("");
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!name) return nullptr;
    const auto it = state->channels.find(*name);
    return it == state->channels.end() ? nullptr : &it->second;
}

asio::awaitable<void> serve(StatePtr state, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(HEADER_LIMIT);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(HEADER_LIMIT);
    stream.expires_after(state->limits.request_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    if (ec) co_return;  // garbage, too long, too slow or gone: just close
    const auto& req = parser.get();
    const auto host = req[http::field::host];
    std::string_view target = req.target();
    std::string reply;
    if (!strip_token(target, state->token)) {
        reply = plain_reply(404, "Not Found");
    } else if (!iequals(host, state->host_ip) &&
               (state->host_name.empty() || !iequals(host, state->host_name))) {
        reply = plain_reply(403, "Forbidden");
    } else if (req.method() != http::verb::get) {
        reply = plain_reply(405, "Method Not Allowed", "Allow: GET\r\n");
    } else {
        const auto q = target.find('?');
        const auto path = target.substr(0, q);
        const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
        if (path == "/events") {
            if (auto* channel = find_channel(state, query)) {
                stream.expires_never();
                co_await start_stream(state, std::move(stream), *channel,
                                      std::string(req["Last-Event-ID"]));
                co_return;
            }
            reply = plain_reply(404, "Not Found");
        } else if (path == "/" && state->page) {
            try {
                reply = page_reply(state->page(query));
            } catch (const std::exception&) {
                reply = plain_reply(500, "Internal Server Error");
            }
        } else {
            reply = plain_reply(404, "Not Found");
        }
    }
    stream.expires_after(state->limits.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply), as_tuple_awaitable);
    if (!wec) {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

asio::awaitable<void> accept_loop(StatePtr state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(as_tuple_awaitable);
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
        if (ec) continue;  // e.g. out of descriptors for a moment
        boost::system::error_code pec;
        const auto peer = socket.remote_endpoint(pec).address();
        if (pec) continue;
        // Beyond a bound the connection is closed at once, unread.
        if (state->connections >= state->limits.max_connections) continue;
        auto& from_peer = state->per_address[peer];
        if (from_peer >= state->limits.max_per_address) continue;
        ++from_peer;
        ++state->connections;
        asio::co_spawn(state->ioc, serve(state, std::move(socket)),
                       [state, peer](std::exception_ptr) {
                           --state->connections;
                           if (--state->per_address[peer] == 0) state->per_address.erase(peer);
                       });
    }
}

}  // namespace

std::string sse_frame(std::string_view name, std::string_view data) {
    std::string out;
    out.reserve(name.size() + data.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return out;
}

SseLimits audience_limits() {
    return {.max_viewers = 500,
            .max_connections = 600,
            .max_per_address = 8,
            .max_queued_bytes = 64 * 1024,
            .dead_peer_timeout = std::chrono::seconds(30)};
}

std::string random_access_token() {
    return random_hex(16);
}

SseServer::SseServer(unsigned short port, PageHandler page, SseLimits limits)
    : SseServer(SseBinding{.port = port}, std::move(page), limits) {}

SseServer::SseServer(const SseBinding& binding, PageHandler page, SseLimits limits,
                     StreamSelector streams)
    : state_(std::make_unique<State>()) {
    state_->limits = limits;
    state_->page = std::move(page);
    state_->streams = std::move(streams);
    state_->start = random_hex(8);
    state_->channel("");
    if (binding.token) state_->token = random_access_token();
    try {
        const tcp::endpoint endpoint(asio::ip::make_address_v4(binding.address), binding.port);
        state_->acceptor.open(endpoint.protocol());
        // Lets a restarted page take its port back while old connections linger
        // in TIME_WAIT; a port that another program listens on stays refused.
        state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        state_->acceptor.bind(endpoint);
        state_->acceptor.listen();
        port_ = state_->acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code().value(), std::system_category(), e.code().message());
    }
    address_ = state_->acceptor.local_endpoint().address().to_string();
    token_ = state_->token;
    state_->host_ip = address_ + ":" + std::to_string(port_);
    if (address_ == "127.0.0.1") state_->host_name = "localhost:" + std::to_string(port_);
    asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
    asio::co_spawn(state_->ioc, watchdog(state_.get()), asio::detached);
}

SseServer::~SseServer() {
    stop();
}

void SseServer::set_page(PageHandler page) {
    asio::post(state_->ioc,
               [s = state_.get(), page = std::move(page)]() mutable { s->page = std::move(page); });
}

std::string SseServer::url() const {
    return "http://" + address_ + ":" + std::to_string(port_) + "/" +
           (token_.empty() ? std::string() : token_ + "/");
}

void SseServer::publish(const std::string& channel, std::shared_ptr<const std::string> event,
                        std::shared_ptr<const std::string> replay) {
    asio::post(state_->ioc, [s = state_.get(), channel, event = std::move(event),
                             replay = std::move(replay)]() mutable {
        s->publish(s->channel(channel), std::move(event), std::move(replay));
    });
}

std::size_t SseServer::viewers() const {
    return state_->viewer_count;
}

void SseServer::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    // The loop only runs short steps, so this join is brief; from then on the
    // state is this thread's alone.
    state_->loop.stop();
    State& s = *state_;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    for (const auto& v : s.viewers) v->end();
    s.viewers.clear();
    s.viewer_count = 0;
}  // open request connections go with their coroutines, when the loop goes

}  // namespace norvale::net
