/*
 * Queues audio chunks for one reader coroutine and can remember what it handed out. Entries pass
 * through add(), which leaves a wake-up signal, and leave by pop(), which files a copy when
 * keeping is on. heard_through() trims those copies from the front; take_unheard() returns the
 * rest plus the untaken chunks.
 */
#include "engine/audio_queue.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace norvale {

namespace asio = boost::asio;

struct AudioQueue::Wake {
    explicit Wake(const asio::any_io_executor& loop) : signal(loop, 1) {}
    asio::experimental::channel<void(boost::system::error_code)> signal;
};

AudioQueue::AudioQueue(const asio::any_io_executor& loop) : wake_(std::make_unique<Wake>(loop)) {}

AudioQueue::~AudioQueue() = default;

void AudioQueue::add(Entry entry) {
    if (entries_.size() >= MAX_ENTRIES) entries_.pop_front();
    entries_.push_back(std::move(entry));
    // A signal already waiting is enough; the reader re-checks the queue.
    wake_->signal.try_send(boost::system::error_code{});
}

void AudioQueue::push(AudioChunk chunk, double at) {
    add({std::move(chunk), at});
}

void AudioQueue::push_end() {
    add({std::nullopt, 0.0});
}

// A signal can be stale: a push nobody was waiting for leaves one behind, so a later wait on an
// empty queue may end at once and the queue must be looked at again.
asio::awaitable<std::optional<AudioChunk>> AudioQueue::pop() {
    while (entries_.empty()) co_await wake_->signal.async_receive(asio::use_awaitable);
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.chunk) {
        if (!first_taken_) first_taken_ = entry.at;
        last_taken_ = entry.at;
        ++taken_count_;
        if (keep_bound_ > 0) {
            if (taken_.size() >= keep_bound_) taken_.pop_front();
            taken_.push_back({*entry.chunk, entry.at});
        }
    }
    co_return std::move(entry.chunk);
}

void AudioQueue::keep_taken(std::size_t bound) {
    keep_bound_ = bound;
}

void AudioQueue::heard_through(double sec) {
    constexpr double CHUNK_SEC = BLOCK_MS / 1000.0;
    // The chunk that holds the moment `sec` is not heard in full yet.
    const auto heard = static_cast<std::size_t>(std::max(0.0, sec) / CHUNK_SEC);
    // Counted from the first chunk ever taken. With 40 ms chunks, 60 taken and 50 kept, this is
    // 10; sec = 1.01 gives heard = 25, so 15 go.
    const std::size_t first_kept = taken_count_ - taken_.size();
    if (heard <= first_kept) return;
    taken_.erase(taken_.begin(),
                 taken_.begin() + static_cast<long>(std::min(heard - first_kept, taken_.size())));
}

std::deque<AudioQueue::Stamped> AudioQueue::take_unheard() {
    std::deque<Stamped> out = std::move(taken_);
    taken_.clear();
    // End markers are left out.
    for (Entry& e : entries_)
        if (e.chunk) out.push_back({std::move(*e.chunk), e.at});
    entries_.clear();
    return out;
}

}  // namespace norvale
