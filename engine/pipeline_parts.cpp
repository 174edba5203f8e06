/*
 * Gives finished sentences their times and carries them to the translation worker in order. Each
 * placement builds on the end of the one before, so sentences must be placed in the order they
 * were spoken. The queue and the merge rule work on the same deque, where nullopt marks the end.
 */
#include "engine/pipeline_parts.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "engine/utf8.h"

namespace norvale {

namespace asio = boost::asio;

TimedSegment SegmentClock::place(std::string text, std::optional<double> rel_start,
                                 std::optional<double> rel_end, double now) {
    double start = 0.0;
    double end = 0.0;
    if (rel_start && rel_end) {
        start = connection_offset + *rel_start;
        end = connection_offset + *rel_end;
    } else {
        end = now;
        // About 0.12 s a code point, at least 1.5 s: with now at 20, 50 code points give a start
        // of 14, or 17 if the previous segment ended there.
        const double spoken = std::max(1.5, 0.12 * static_cast<double>(count_code_points(text)));
        start = std::max(previous_end_, end - spoken);
    }
    start = std::max(start, previous_end_);
    end = std::max(end, start + 0.3);
    previous_end_ = end;
    return {start, end, std::move(text)};
}

std::string merge_waiting(std::string text, TranslationEntries& queue) {
    while (!queue.empty() && count_code_points(text) < MERGE_MAX_CHARS) {
        std::optional<std::string> next = std::move(queue.front());
        queue.pop_front();
        if (!next) {
            // The text gathered so far is returned, and a later pop() still finds the marker.
            queue.push_back(std::nullopt);
            break;
        }
        text += ' ';
        text += *next;
    }
    return text;
}

void TranslationQueue::add(std::optional<std::string> entry) {
    entries_.push_back(std::move(entry));
    ready_.set();
}

void TranslationQueue::push(std::string sentence) {
    // Only sentences wait ahead of a new one: the end marker comes last of all.
    if (bound_ > 0 && entries_.size() >= bound_) entries_.pop_front();
    add(std::move(sentence));
}

void TranslationQueue::push_end() {
    add(std::nullopt);
}

asio::awaitable<std::optional<std::string>> TranslationQueue::pop() {
    while (entries_.empty()) {
        ready_.clear();
        co_await ready_.wait();
    }
    std::optional<std::string> entry = std::move(entries_.front());
    entries_.pop_front();
    co_return entry;
}

}  // namespace norvale
