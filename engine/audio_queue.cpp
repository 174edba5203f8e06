#include "engine/audio_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace norvale {

namespace asio = boost::asio;

AudioQueue::AudioQueue(const asio::any_io_executor& loop) : wake_(loop) {}

void AudioQueue::add(std::optional<AudioChunk> entry) {
    if (entries_.size() >= MAX_ENTRIES) entries_.pop_front();
    entries_.push_back(std::move(entry));
    wake_.cancel();
}

void AudioQueue::push(AudioChunk chunk) {
    add(std::move(chunk));
}

void AudioQueue::push_end() {
    add(std::nullopt);
}

asio::awaitable<std::optional<AudioChunk>> AudioQueue::pop() {
    while (entries_.empty()) {
        // A push cancels the wait; so does a cancellation of the reader, told
        // apart through the coroutine's cancellation state.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    std::optional<AudioChunk> entry = std::move(entries_.front());
    entries_.pop_front();
    co_return entry;
}

}  // namespace norvale
