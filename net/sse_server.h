#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that serves one page (GET /) and one
// Server-Sent Events stream (GET /events) to a bounded number of viewers, on a
// thread of its own. Nothing else is reachable through it: other paths get 404,
// other methods 405, a Host other than our own loopback address 403.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
    std::size_t max_viewers = 32;               // open event streams
    std::size_t max_connections = 64;           // all open connections, event streams included
    std::size_t max_queued_bytes = 256 * 1024;  // per viewer; beyond it the viewer is dropped
    std::chrono::milliseconds request_timeout{10000};  // to send a whole request head
    std::chrono::milliseconds write_timeout{10000};    // for one write to a viewer
    std::chrono::milliseconds keepalive{15000};        // a comment line after this much quiet
};

class SseServer {
  public:
    // Runs on the server's thread with the query string (after '?', undecoded).
    using PageHandler = std::function<PageReply(std::string_view query)>;

    // Listens on 127.0.0.1:`port` (0: the system picks one) at once; throws
    // std::system_error when the port can't be had (in use, not allowed).
    SseServer(unsigned short port, PageHandler page, SseLimits limits = {});
    ~SseServer();  // stop()
    SseServer(const SseServer&) = delete;
    SseServer& operator=(const SseServer&) = delete;

    unsigned short port() const { return port_; }

    // Replaces the page handler for later requests. Any thread; never blocks.
    void set_page(PageHandler page);

    // Sends `event` (whole SSE frames) to every connected viewer, in the order of
    // the calls, and makes `replay` what a viewer that connects later is sent
    // first. Any thread; never blocks. Either may be null (nothing sent / kept).
    void publish(std::shared_ptr<const std::string> event,
                 std::shared_ptr<const std::string> replay);

    // Open event streams right now.
    std::size_t viewers() const;

    // Closes the port and every connection and ends the thread. Idempotent.
    void stop();

    struct State;

  private:
    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
};

// One SSE frame: "event: <name>\ndata: <data>\n\n" (`data` must hold no line break).
std::string sse_frame(std::string_view name, std::string_view data);

}  // namespace norvale::net
