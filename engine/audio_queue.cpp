#include "engine/audio_queue.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvale {

namespace asio = boost::asio;

struct AudioQueue::Wake {
    explicit Wake(const asio::any_io_executor& loop) : signal(loop, 1) {}
    asio::experimental::channel<void(boost::system::error_code)> signal;
};

AudioQueue::AudioQueue(const asio::any_io_executor& loop) : wake_(std::make_unique<Wake>(loop)) {}

AudioQueue::~AudioQueue() = default;

void AudioQueue::add(std::optional<AudioChunk> entry) {
    if (entries_.size() >= MAX_ENTRIES) entries_.pop_front();
    entries_.push_back(std::move(entry));
    // A signal already waiting is enough; the reader re-checks the queue.
    wake_->signal.try_send(boost::system::error_code{});
}

void AudioQueue::push(AudioChunk chunk) {
    add(std::move(chunk));
}

void AudioQueue::push_end() {
    add(std::nullopt);
}

asio::awaitable<std::optional<AudioChunk>> AudioQueue::pop() {
    while (entries_.empty()) co_await wake_->signal.async_receive(asio::use_awaitable);
    std::optional<AudioChunk> entry = std::move(entries_.front());
    entries_.pop_front();
    co_return entry;
}

}  // namespace norvale
