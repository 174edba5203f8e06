#pragma once
// One caption language of a run: its translator (and so its history), its
// queue and its worker, which has at most one request out at a time. Lanes
// share nothing but the loop, so a slow or failing language holds up no other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/pipeline_parts.h"
#include "engine/translator.h"

namespace norvale {

// Sentences an extra caption language keeps waiting while its translator lags
// behind speech: the newest count, older ones would be read too late anyway.
inline constexpr std::size_t EXTRA_LANG_QUEUE_MAX = 20;

// A translation the network failed is tried again while its oldest sentence
// is this fresh (from its final); after that it is given up as a failure. A
// caption later than this would no longer match what is being said.
inline constexpr std::chrono::seconds TRANSLATION_FRESH{30};

class TranslationLane {
  public:
    using Translated = std::function<void(const std::string& text, const std::string& translation)>;
    using Failed = std::function<void(std::exception_ptr failure)>;

    // `queue_bound` 0: the queue is unbounded. The callbacks run on the loop.
    TranslationLane(const boost::asio::any_io_executor& loop, std::string lang,
                    std::unique_ptr<CaptionTranslator> translator, std::size_t queue_bound,
                    Translated on_translated, Failed on_failed);
    ~TranslationLane();
    TranslationLane(const TranslationLane&) = delete;
    TranslationLane& operator=(const TranslationLane&) = delete;

    const std::string& lang() const { return lang_; }

    // Starts the worker: it merges waiting sentences (MERGE_MAX_CHARS) and
    // translates one text at a time, in order. A failure of the network is
    // tried again with backoff while the text is fresh (TRANSLATION_FRESH);
    // any other failure, or one past that, goes to `on_failed` and its text is
    // dropped.
    void start();
    void push(std::string sentence);
    // The end marker: the worker ends once the sentences before it are done.
    void finish();
    // Ends the worker now; the translation in flight and the waiting sentences
    // are dropped.
    void cancel();
    bool ended() const { return done_.is_set(); }
    // Cancellable.
    boost::asio::awaitable<void> wait_ended();

  private:
    using Clock = std::chrono::steady_clock;
    boost::asio::awaitable<void> translate_worker();
    // The translation of `text`, or nullopt once it is given up.
    boost::asio::awaitable<std::optional<std::string>> translate(const std::string& text,
                                                                 Clock::time_point said);

    boost::asio::any_io_executor loop_;
    std::string lang_;
    std::unique_ptr<CaptionTranslator> translator_;
    TranslationQueue queue_;
    std::size_t queue_bound_;
    std::deque<Clock::time_point> said_;  // when each waiting sentence was final
    Translated on_translated_;
    Failed on_failed_;
    boost::asio::cancellation_signal cancel_;
    LoopEvent done_;
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace norvale
