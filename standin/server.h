#pragma once
// A loopback server for stand-ins of outside services: HTTP routes and
// WebSocket endpoints on one port, over TLS (certificate from the test CA) or
// plain HTTP. It serves on a thread of its own; handlers run on that thread.
// Beast stays inside server*.cpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::standin {

using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// A lock and a condition for recorded state that tests wait on.
class Monitor {
  public:
    // Runs `f` under the lock and wakes the waiters afterwards.
    template <class F>
    auto update(F&& f) {
        std::lock_guard lock(m_);
        struct Notify {
            std::condition_variable& cv;
            ~Notify() { cv.notify_all(); }
        } notify{cv_};
        return f();
    }
    // Runs `f` under the lock.
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(m_);
        return f();
    }
    // Waits until `done()` (called under the lock) holds; false after `timeout`.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, done);
    }

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
};

// An HTTP request or a WebSocket upgrade request, as received.
struct Request {
    std::string method;
    std::string target;  // path and query, as sent
    std::string path;    // the target before '?'
    Fields query;        // decoded, in order
    Fields headers;      // in order, names as sent
    std::string body;

    // Case-insensitive; the first one.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fields headers;
    std::chrono::milliseconds delay{0};  // before answering
    bool drop = false;                   // close the connection without answering
    // A streamed answer: when there are pieces, the body goes out chunked, each
    // piece after its own delay, and `body` is not sent.
    struct Piece {
        std::chrono::milliseconds delay{0};
        std::string data;
    };
    std::vector<Piece> pieces;
    bool cut = false;  // the connection closes after the pieces, without the last chunk

    static Response json(int status, std::string body);
};

using HttpHandler = std::function<Response(const Request&)>;
// Told on the server's thread once an answer has been written to its connection.
using AnswerObserver = std::function<void(const Request&, const Response&)>;

struct WsFrame {
    bool binary = false;
    std::string data;
};

// One step of what a WebSocket stand-in does on a connection; a connection
// runs its steps one after the other.
struct WsAction {
    enum class Kind { text, binary, raw, pause, close, drop };
    Kind kind = Kind::text;
    std::string data;
    std::chrono::milliseconds delay{0};
    int close_code = 1000;

    static WsAction text(std::string text);
    static WsAction binary(std::string bytes);
    // Bytes written straight onto the stream: a frame that breaks the protocol.
    static WsAction garbage();
    static WsAction pause(std::chrono::milliseconds delay);
    // Closing handshake with `code` and the service's `reason` (kept in data).
    static WsAction close(int code = 1000, std::string reason = {});
    // The TCP connection is closed without a closing handshake.
    static WsAction drop();
};
using WsActions = std::vector<WsAction>;

// The server side of one accepted WebSocket connection.
class WsPeer {
  public:
    virtual ~WsPeer() = default;
    // 0, 1, 2... in order of acceptance on this server.
    virtual std::size_t id() const = 0;
    // Queues the steps after those already queued; safe from any thread.
    virtual void perform(WsActions actions) = 0;
};

struct WsEndpoint {
    // Decides the upgrade: nullopt accepts, a Response is sent instead of
    // switching protocols (the connection then closes).
    std::function<std::optional<Response>(const Request&)> on_handshake;
    std::function<void(WsPeer&, const Request&)> on_open;
    std::function<void(WsPeer&, const WsFrame&)> on_frame;
    // The connection is over, whoever ended it and however.
    std::function<void(WsPeer&)> on_close;
};

class Server;

// Serves `path` with a stand-in object that has check, open, frame and closed
// (the four WsEndpoint callbacks); the endpoint keeps the object alive.
template <class Service>
void serve_websocket(Server& server, std::string path, std::shared_ptr<Service> service);

class Server {
  public:
    enum class Mode {
        tls,            // certificate of the test CA (see TestPki)
        untrusted_tls,  // certificate of a CA nobody trusts
        plain,          // plain HTTP; WebSocket upgrades are refused
    };

    // Listens on 127.0.0.1 (port 0: the system chooses) and serves at once.
    explicit Server(Mode mode = Mode::tls, std::uint16_t port = 0);
    ~Server();  // stops serving and closes every connection
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:PORT" (or http://), and "wss://127.0.0.1:PORT".
    std::string http_url() const;
    std::string ws_url() const;

    // Handlers may be added or replaced at any time; a request for a path
    // without one gets 404.
    void route(std::string method, std::string path, HttpHandler handler);
    void websocket(std::string path, WsEndpoint endpoint);
    // For timing the client from outside: see AnswerObserver.
    void observe_answers(AnswerObserver observer);

    // TCP connections accepted so far (a kept-alive connection counts once).
    std::size_t accepted_connections() const;

    // Every request received (upgrade requests included), in arrival order.
    std::vector<Request> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The routes of a stand-in object on a server that may outlive it (one server
// carries several stand-ins). Declared as the object's last member, it ends
// first: it waits for its handlers under way, and later requests get 503
// instead of reaching a destroyed object.
class RouteGuard {
  public:
    RouteGuard() = default;
    ~RouteGuard() {
        std::unique_lock lock(state_->mutex);
        state_->open = false;
    }
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;

    void route(Server& server, std::string method, std::string path, HttpHandler handler) {
        server.route(std::move(method), std::move(path),
                     [state = state_, handler = std::move(handler)](const Request& r) {
                         std::shared_lock lock(state->mutex);
                         if (!state->open) return Response::json(503, R"({"error":"gone"})");
                         return handler(r);
                     });
    }

  private:
    struct State {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class Service>
void serve_websocket(Server& server, std::string path, std::shared_ptr<Service> service) {
    WsEndpoint ep;
    ep.on_handshake = [service](const Request& r) { return service->check(r); };
    ep.on_open = [service](WsPeer& p, const Request& r) { service->open(p, r); };
    ep.on_frame = [service](WsPeer& p, const WsFrame& f) { service->frame(p, f); };
    ep.on_close = [service](WsPeer& p) { service->closed(p); };
    server.websocket(std::move(path), std::move(ep));
}

}  // namespace norvale::standin
