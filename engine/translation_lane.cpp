#include "engine/translation_lane.h"

#include <boost/asio/post.hpp>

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
        const std::string text = merge_waiting(std::move(*first), queue_.waiting());
        current_ = text;
        ++call_;
        std::string translation;
        try {
            translation = co_await translator_->translate(text);
        } catch (const std::exception&) {
            if (worker_.cancelled()) throw;
            if (rules_.report == FailureReport::every || !failed_)
                on_failed_(std::current_exception());
            failed_ = true;
            continue;
        }
        if (!translation.empty()) on_translated_(text, translation);
    }
}

}  // namespace norvale
