#pragma once
// The socket-free pieces of a captioning run: segment timing and the
// translation queue with its merge rule. Both live on the pipeline's loop and
// are touched only there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/loop.h"

namespace norvale {

// The merge limit of the translation worker, in code points.
inline constexpr std::size_t MERGE_MAX_CHARS = 80;

struct TimedSegment {
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

// Places finished sentences on the session timeline (seconds from the start of
// the run): in order, never overlapping, each at least 0.3 s long.
class SegmentClock {
  public:
    // Seconds from the session start to the beginning of the current connection.
    double connection_offset = 0.0;

    // `rel_start`/`rel_end`: seconds from the beginning of the connection's
    // audio, or absent; `now` is seconds from the session start, used to
    // estimate absent times.
    TimedSegment place(std::string text, std::optional<double> rel_start,
                       std::optional<double> rel_end, double now);

    double previous_end() const { return previous_end_; }

  private:
    double previous_end_ = 0.0;
};

// Sentences waiting for translation, and the end marker (nullopt) that ends
// the worker.
using TranslationEntries = std::deque<std::optional<std::string>>;

// Appends to `text` the entries waiting in `queue` while the text has fewer
// than MERGE_MAX_CHARS code points (tested before each append, so the result
// may be longer). An end marker met on the way goes back to the tail.
std::string merge_waiting(std::string text, TranslationEntries& queue);

// The translation queue: first in first out; the worker is its one reader.
// With a bound, a sentence that would exceed it pushes out the oldest one
// waiting; 0 leaves it unbounded.
class TranslationQueue {
  public:
    explicit TranslationQueue(const boost::asio::any_io_executor& loop, std::size_t bound = 0)
        : ready_(loop), bound_(bound) {}

    void push(std::string sentence);
    void push_end();
    // The next entry, waiting while empty; nullopt is the end marker. Cancellable.
    boost::asio::awaitable<std::optional<std::string>> pop();
    TranslationEntries& waiting() { return entries_; }

  private:
    void add(std::optional<std::string> entry);

    TranslationEntries entries_;
    net::LoopEvent ready_;
    std::size_t bound_;
};

}  // namespace norvale
