#include "engine/translation_lane.h"

#include <boost/asio/post.hpp>

#include "engine/reconnect.h"
#include "net/loop.h"

namespace norvale {

namespace asio = boost::asio;

LaneRules lane_rules(std::size_t index) {
    if (index == 0) return {};
    return {EXTRA_LANG_QUEUE_MAX, FailureReport::first, RunStatusKind::language_failed};
}

TranslationLane::TranslationLane(const asio::any_io_executor& loop, std::string lang,
                                 std::unique_ptr<CaptionTranslator> translator, LaneRules rules,
                                 Translated on_translated, Failed on_failed, Growing on_growing)
    : loop_(loop),
      lang_(std::move(lang)),
      rules_(rules),
      translator_(std::move(translator)),
      queue_(loop, rules.queue_bound),
      on_translated_(std::move(on_translated)),
      on_failed_(std::move(on_failed)),
      on_growing_(std::move(on_growing)),
      worker_(loop) {
    if (!on_growing_) return;
    translator_->on_growth([this, alive = alive_](const std::string& so_far) {
        asio::post(loop_, [this, alive, call = call_.load(), so_far] {
            if (*alive && !worker_.cancelled() && call == call_.load())
                on_growing_(current_, so_far);
        });
    });
}

TranslationLane::~TranslationLane() {
    *alive_ = false;
}

void TranslationLane::start() {
    worker_.spawn(translate_worker());
}

void TranslationLane::push(std::string sentence) {
    // The queue drops its oldest sentence at its bound; so do the times.
    if (rules_.queue_bound > 0 && queue_.waiting().size() >= rules_.queue_bound && !said_.empty())
        said_.pop_front();
    said_.push_back(Clock::now());
    queue_.push(std::move(sentence));
}

void TranslationLane::finish() {
    queue_.push_end();
}

void TranslationLane::cancel() {
    worker_.cancel();
}

asio::awaitable<void> TranslationLane::wait_ended() {
    co_await worker_.wait();
}

asio::awaitable<void> TranslationLane::translate_worker() {
    for (;;) {
        std::optional<std::string> first = co_await queue_.pop();
        if (!first) co_return;
        const Clock::time_point said = said_.empty() ? Clock::now() : said_.front();
        if (!said_.empty()) said_.pop_front();
        const std::size_t waiting = queue_.waiting().size();
        const std::string text = merge_waiting(std::move(*first), queue_.waiting());
        // The sentences merged in, whose times go with them.
        for (std::size_t n = waiting - queue_.waiting().size(); n > 0 && !said_.empty(); --n)
            said_.pop_front();
        const std::optional<std::string> translation = co_await translate(text, said);
        if (translation && !translation->empty()) on_translated_(text, *translation);
    }
}

asio::awaitable<std::optional<std::string>> TranslationLane::translate(const std::string& text,
                                                                       Clock::time_point said) {
    Backoff backoff;
    for (;;) {
        // Each attempt is a call of its own: growths of an earlier one are dropped.
        current_ = text;
        ++call_;
        std::exception_ptr failure;
        try {
            co_return co_await translator_->translate(text);
        } catch (const std::exception&) {
            if (worker_.cancelled()) throw;
            failure = std::current_exception();
        }
        const auto wait = backoff.next();
        if (failure_course(failure) != FailureCourse::retry ||
            Clock::now() + wait - said > TRANSLATION_FRESH) {
            if (rules_.report == FailureReport::every || !failed_) on_failed_(failure);
            failed_ = true;
            co_return std::nullopt;
        }
        co_await net::sleep_for(wait);
    }
}

}  // namespace norvale
