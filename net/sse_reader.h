#pragma once
// Reads a server-sent event stream as its bytes arrive, in pieces of any size:
// the client side of text/event-stream (a streamed chat answer, a page's feed).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace norvale::net {

struct SseEvent {
    std::string event = "message";
    std::string data;  // the data lines joined by "\n"
    std::string id;    // the last id seen so far
};

class SseReader {
  public:
    // A line longer than this fails feed(): a peer that never ends a line
    // must not grow our memory without bound.
    explicit SseReader(std::size_t max_line = 1024 * 1024) : max_line_(max_line) {}

    // Hands every event that `bytes` completes to `on_event`, in order. Throws
    // std::runtime_error for an over-long line.
    void feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);

  private:
    void scan(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event);
    void line(std::string_view text, const std::function<void(const SseEvent&)>& on_event);

    std::size_t max_line_;
    std::string partial_;    // a line not yet ended
    bool after_cr_ = false;  // the last byte was a CR: a LF next ends nothing more
    bool started_ = false;   // a leading byte-order mark has been looked for
    std::string head_;       // the first bytes, while they may still be one
    std::string event_;
    std::string data_;
    bool has_data_ = false;
    std::string last_id_;
};

}  // namespace norvale::net
