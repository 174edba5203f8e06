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

    // A chunk with the moment it arrived, in seconds from the session start.
    struct Stamped {
        AudioChunk chunk;
        double at = 0.0;
    };

    // Loop thread only. At MAX_ENTRIES the oldest entry is dropped first, so
    // the newest audio is what gets sent.
    void push(AudioChunk chunk, double at = 0.0);
    void push_end();

    std::size_t size() const { return entries_.size(); }

    // The next entry: a chunk, or nullopt for the end-of-audio marker. Waits
    // while the queue is empty; cancellable. One reader at a time.
    boost::asio::awaitable<std::optional<AudioChunk>> pop();

    // Arrival of the first and of the latest chunk taken, when one was.
    std::optional<double> first_taken_at() const { return first_taken_; }
    std::optional<double> last_taken_at() const { return last_taken_; }
    // From now on the chunks taken are kept, at most `bound` of them, until
    // the recognizer says it has heard them (a connection that dies takes
    // with it what it had not finished with).
    void keep_taken(std::size_t bound);
    // The recognizer's results are final through `sec` seconds of the audio
    // taken from this queue.
    void heard_through(double sec);
    // The chunks taken but not heard, then those nobody has taken, oldest
    // first; the queue is left empty.
    std::deque<Stamped> take_unheard();

  private:
    struct Entry {
        std::optional<AudioChunk> chunk;
        double at = 0.0;
    };
    void add(Entry entry);

    std::deque<Entry> entries_;
    std::optional<double> first_taken_;
    std::optional<double> last_taken_;
    std::size_t keep_bound_ = 0;
    std::deque<Stamped> taken_;
    std::size_t taken_count_ = 0;  // chunks taken so far; taken_ holds the last ones
    // The reader's wake-up: a one-slot channel, which (unlike a timer) costs
    // no system call per chunk.
    struct Wake;
    std::unique_ptr<Wake> wake_;
};

}  // namespace norvale
