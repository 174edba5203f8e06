#include "engine/translation_lane.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

// Qt's `emit` keyword (run_status.h brings it) would swallow
// asio::cancellation_signal::emit.
#undef emit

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
      done_(loop) {
    if (!on_growing_) return;
    translator_->on_growth([this, alive = alive_](const std::string& so_far) {
        asio::post(loop_, [this, alive, call = call_.load(), so_far] {
            if (*alive && !cancelled_ && call == call_.load()) on_growing_(current_, so_far);
        });
    });
}

TranslationLane::~TranslationLane() {
    *alive_ = false;
}

void TranslationLane::start() {
    started_ = true;
    asio::co_spawn(
        loop_, translate_worker(),
        asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { done_.set(); }));
}

void TranslationLane::push(std::string sentence) {
    queue_.push(std::move(sentence));
}

void TranslationLane::finish() {
    queue_.push_end();
}

void TranslationLane::cancel() {
    if (!started_ || done_.is_set()) return;
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TranslationLane::wait_ended() {
    if (started_) co_await done_.wait();
}

asio::awaitable<void> TranslationLane::translate_worker() {
    for (;;) {
        std::optional<std::string> first = co_await queue_.pop();
        if (!first) co_return;
        const std::string text = merge_waiting(std::move(*first), queue_.waiting());
        current_ = text;
        ++call_;
        std::string translation;
        try {
            translation = co_await translator_->translate(text);
        } catch (const std::exception&) {
            if (cancelled_) throw;
            if (rules_.report == FailureReport::every || !failed_)
                on_failed_(std::current_exception());
            failed_ = true;
            continue;
        }
        if (!translation.empty()) on_translated_(text, translation);
    }
}

}  // namespace norvale
