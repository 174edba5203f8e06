#pragma once
// The audio queue a recognizer run reads: audio chunks (640 samples of 16-bit
// PCM as 1280 little-endian bytes) and the end-of-audio marker. It lives on
// the pipeline's loop and is touched only there; other threads (the audio
// callback) feed it by posting a step to the loop, so the audio path takes no
// lock of ours.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "engine/audio.h"

namespace norvale {

class AudioQueue {
  public:
    static constexpr std::size_t MAX_ENTRIES = 200;  // 8 s of audio

    explicit AudioQueue(const boost::asio::any_io_executor& loop);
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // Loop thread only. At MAX_ENTRIES the oldest entry is dropped first, so
    // the newest audio is what gets sent.
    void push(AudioChunk chunk);
    void push_end();

    std::size_t size() const { return entries_.size(); }

    // The next entry: a chunk, or nullopt for the end-of-audio marker. Waits
    // while the queue is empty; cancellable. One reader at a time.
    boost::asio::awaitable<std::optional<AudioChunk>> pop();

  private:
    void add(std::optional<AudioChunk> entry);

    std::deque<std::optional<AudioChunk>> entries_;
    // The reader's wake-up: a one-slot channel, which (unlike a timer) costs
    // no system call per chunk.
    struct Wake;
    std::unique_ptr<Wake> wake_;
};

}  // namespace norvale
