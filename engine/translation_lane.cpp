#include "engine/translation_lane.h"

namespace norvale {

namespace asio = boost::asio;

LaneRules lane_rules(std::size_t index) {
    if (index == 0) return {};
    return {EXTRA_LANG_QUEUE_MAX, FailureReport::first, RunStatusKind::language_failed};
}

TranslationLane::TranslationLane(const asio::any_io_executor& loop, std::string lang,
                                 std::unique_ptr<CaptionTranslator> translator, LaneRules rules,
                                 Translated on_translated, Failed on_failed)
    : lang_(std::move(lang)),
      rules_(rules),
      translator_(std::move(translator)),
      queue_(loop, rules.queue_bound),
      on_translated_(std::move(on_translated)),
      on_failed_(std::move(on_failed)),
      worker_(loop) {}

TranslationLane::~TranslationLane() = default;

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
