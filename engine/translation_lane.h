#pragma once
// One caption language of a run: its translator (and so its history), its
// queue and its worker, which has at most one request out at a time. Lanes
// share nothing but the loop, so a slow or failing language holds up no other.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "engine/pipeline_parts.h"
#include "engine/run_status.h"
#include "engine/translator.h"
#include "net/loop.h"

namespace norvale {

// Sentences an extra caption language keeps waiting while its translator lags
// behind speech: the newest count, older ones would be read too late anyway.
inline constexpr std::size_t EXTRA_LANG_QUEUE_MAX = 20;

// A translation the network failed is tried again while its oldest sentence
// is this fresh (from its final); after that it is given up as a failure. A
// caption later than this would no longer match what is being said.
inline constexpr std::chrono::seconds TRANSLATION_FRESH{30};

enum class FailureReport { every, first };

// What sets one language's lane apart from another's: values, so the run
// treats all of them alike.
struct LaneRules {
    std::size_t queue_bound = 0;  // 0: unbounded
    FailureReport report = FailureReport::every;
    RunStatusKind failure_status = RunStatusKind::translate_failed;
};

// The rules of a run's lane `index`, the caption language's first. The caption
// language keeps every sentence and reports every failure, as its captions are
// the ones on screen; an extra language keeps the newest EXTRA_LANG_QUEUE_MAX
// and reports its first failure only, as the same fault would otherwise fill
// the log once per sentence.
LaneRules lane_rules(std::size_t index);

class TranslationLane {
  public:
    using Translated = std::function<void(const std::string& text, const std::string& translation)>;
    using Failed = std::function<void(std::exception_ptr failure)>;
    // A translation under way as it has grown so far (a translator that
    // streams); its text's on_translated or failure follows.
    using Growing = std::function<void(const std::string& text, const std::string& so_far)>;

    // The callbacks run on the loop; `on_failed` sees the failures `rules`
    // report; `on_growing` may be empty.
    TranslationLane(const boost::asio::any_io_executor& loop, std::string lang,
                    std::unique_ptr<CaptionTranslator> translator, LaneRules rules,
                    Translated on_translated, Failed on_failed, Growing on_growing = {});
    ~TranslationLane();
    TranslationLane(const TranslationLane&) = delete;
    TranslationLane& operator=(const TranslationLane&) = delete;

    const std::string& lang() const { return lang_; }
    const LaneRules& rules() const { return rules_; }

    // Starts the worker: it merges waiting sentences (MERGE_MAX_CHARS) and
    // translates one text at a time, in order. A failure of the network is
    // tried again with backoff while the text is fresh (TRANSLATION_FRESH);
    // any other failure, or one past that, is reported as `rules` say and its
    // text is dropped.
    void start();
    void push(std::string sentence);
    // The end marker: the worker ends once the sentences before it are done.
    void finish();
    // Ends the worker now; the translation in flight and the waiting sentences
    // are dropped.
    void cancel();
    bool ended() const { return worker_.ended(); }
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
    LaneRules rules_;
    std::unique_ptr<CaptionTranslator> translator_;
    TranslationQueue queue_;
    std::deque<Clock::time_point> said_;  // when each waiting sentence was final
    Translated on_translated_;
    Failed on_failed_;
    Growing on_growing_;
    // The text being translated; a growth heard for an earlier call (one given
    // up on, still running on its worker) is dropped by its number.
    std::string current_;
    std::atomic<std::uint64_t> call_{0};
    // Growths are posted from the translator's worker; they must not reach a
    // lane that has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    net::LoopTask worker_;
    bool failed_ = false;
};

}  // namespace norvale
