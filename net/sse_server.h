#pragma once
// A small HTTP/1.1 server that serves one page (GET /) and Server-Sent Events
// streams (GET /events, one per channel) to a bounded number of viewers, on a
// thread of its own. Nothing else is reachable through it: other paths get 404,
// other methods 405, a Host other than our own address 403. Bound to another
// address than loopback, every path starts with a random access token, and a
// request without the right one gets 404 before anything else is looked at.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::net {

struct PageReply {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as they are
};

struct SseLimits {
    std::size_t max_viewers = 32;      // open event streams
    std::size_t max_connections = 64;  // all open connections, event streams included
    // Open connections from one client address; more are closed at once.
    std::size_t max_per_address = std::numeric_limits<std::size_t>::max();
    std::size_t max_queued_bytes = 256 * 1024;  // per viewer; beyond it the viewer is dropped
    std::chrono::milliseconds request_timeout{10000};  // to send a whole request head
    std::chrono::milliseconds write_timeout{10000};    // for one write to a viewer
    std::chrono::milliseconds keepalive{15000};        // a comment line after this much quiet
    // A viewer whose machine acknowledges nothing for this long is gone (a phone
    // that left the network); 0: the system's own bound, often many minutes.
    std::chrono::milliseconds dead_peer_timeout{0};
    // Events kept per channel for a viewer that reconnects with Last-Event-ID;
    // one that missed more gets the channel's whole state instead.
    std::size_t replay_events = 64;
    std::size_t replay_bytes = 32 * 1024;
};

// The bounds of a page that phones in the room read.
SseLimits audience_limits();

struct SseBinding {
    std::string address = "127.0.0.1";  // IPv4 address to listen on, never "0.0.0.0" by default
    unsigned short port = 0;            // 0: the system picks one
    bool token = false;                 // every path starts with a fresh access token
};

// 128 random bits from OpenSSL's generator as 32 lower-case hex digits;
// std::system_error when the generator has none to give.
std::string random_access_token();

class SseServer {
  public:
    // Runs on the server's thread with the query string (after '?', undecoded).
    using PageHandler = std::function<PageReply(std::string_view query)>;
    // The channel an event stream's query asks for (server's thread); none: 404.
    using StreamSelector = std::function<std::optional<std::string>(std::string_view query)>;

    // Listens at once; throws std::system_error when the address or port can't
    // be had (in use, not allowed, not ours) or no random bytes are. Without a
    // selector every stream is the default channel "". Streams of a channel
    // never published get 404.
    SseServer(const SseBinding& binding, PageHandler page, SseLimits limits = {},
              StreamSelector streams = {});
    // On 127.0.0.1:`port`, without a token.
    SseServer(unsigned short port, PageHandler page, SseLimits limits = {});
    ~SseServer();  // stop()
    SseServer(const SseServer&) = delete;
    SseServer& operator=(const SseServer&) = delete;

    unsigned short port() const { return port_; }
    const std::string& address() const { return address_; }
    // Empty without one. A secret: never log or show more than its tail.
    const std::string& token() const { return token_; }
    // "http://<address>:<port>/" with the token's path segment when there is one.
    std::string url() const;

    // Replaces the page handler for later requests. Any thread; never blocks.
    void set_page(PageHandler page);

    // Sends `event` (one whole SSE frame without an id line; the server adds
    // one) to every viewer of `channel`, in the order of the calls, and makes
    // `replay` (the channel's whole state) what a viewer that connects later is
    // sent first. Any thread; never blocks. Either may be null (nothing sent /
    // kept); the first publish to a channel opens it to viewers.
    void publish(const std::string& channel, std::shared_ptr<const std::string> event,
                 std::shared_ptr<const std::string> replay);
    // The default channel.
    void publish(std::shared_ptr<const std::string> event,
                 std::shared_ptr<const std::string> replay) {
        publish(std::string(), std::move(event), std::move(replay));
    }

    // Open event streams right now.
    std::size_t viewers() const;

    // Closes the port and every connection and ends the thread. Idempotent.
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
    std::string address_, token_;
};

// One SSE frame: "event: <name>\ndata: <data>\n\n" (`data` must hold no line break).
std::string sse_frame(std::string_view name, std::string_view data);

}  // namespace norvale::net
