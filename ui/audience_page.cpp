#include "ui/audience_page.h"

#include <stdexcept>
#include <utility>

namespace norvale {

AudiencePage::AudiencePage(const net::NetInterface& where, unsigned short port,
                           std::vector<std::string> langs, const PageStyle& style,
                           net::SseLimits limits)
    : langs_(std::move(langs)) {
    if (langs_.empty()) throw std::invalid_argument("an audience page needs a language");
    for (const auto& lang : langs_) feeds_[lang];
    // Runs on the server's thread: it only reads its own copies. A language
    // the run doesn't have is no channel, so the server answers 404.
    auto streams = [first = langs_.front()](std::string_view query) {
        return std::optional<std::string>(query_value(query, "lang").value_or(first));
    };
    auto page = [style](std::string_view query) { return caption_page_reply(query, style); };
    server_ = std::make_unique<net::SseServer>(
        net::SseBinding{.address = where.address, .port = port, .token = true}, std::move(page),
        limits, std::move(streams));
    for (const auto& [lang, feed] : feeds_) server_->publish(lang, nullptr, feed.replay());
}

void AudiencePage::add_line(const std::string& lang, std::string_view source,
                            std::string_view translated) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.add_line(source, translated));
}

void AudiencePage::set_partial(std::string_view text) {
    for (auto& [lang, feed] : feeds_) publish(lang, feed.set_partial(text));
}

void AudiencePage::clear() {
    for (auto& [lang, feed] : feeds_) publish(lang, feed.clear());
}

void AudiencePage::publish(const std::string& lang, const CaptionFeed::Update& update) {
    server_->publish(lang, update.event, update.replay);
}

}  // namespace norvale
