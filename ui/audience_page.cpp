#include "ui/audience_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "app/languages.h"

namespace norvale {
namespace {

using json = nlohmann::ordered_json;

std::vector<std::string> without_repeats(std::vector<std::string> langs) {
    std::vector<std::string> out;
    for (auto& l : langs)
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    if (out.empty()) throw std::invalid_argument("an audience page needs a language");
    return out;
}

}  // namespace

AudiencePage::AudiencePage(const net::NetInterface& where, unsigned short port,
                           std::vector<std::string> langs, const PageStyle& style,
                           net::SseLimits limits)
    : source_(style.source) {
    langs = without_repeats(std::move(langs));
    // Both run on the server's thread and read only the snapshot.
    auto page = [this](std::string_view) {
        return net::PageReply{200,
                              "text/html; charset=utf-8",
                              shown()->page,
                              {{"Content-Security-Policy", audience_page_policy()},
                               {"Referrer-Policy", "no-referrer"}}};
    };
    // A language the run doesn't have (any more) is refused with 404.
    auto streams = [this](std::string_view query) -> std::optional<std::string> {
        const auto now = shown();
        const auto asked = query_value(query, "lang");
        if (!asked) return now->langs.front();
        if (std::find(now->langs.begin(), now->langs.end(), *asked) == now->langs.end())
            return std::nullopt;
        return asked;
    };
    shown_ = std::make_shared<const Shown>(Shown{langs, render_audience_page(langs, source_)});
    server_ = std::make_unique<net::SseServer>(
        net::SseBinding{.address = where.address, .port = port, .token = true}, std::move(page),
        limits, std::move(streams));
    set_langs(std::move(langs));
}

std::shared_ptr<const AudiencePage::Shown> AudiencePage::shown() const {
    std::lock_guard lock(shown_mutex_);
    return shown_;
}

void AudiencePage::set_langs(std::vector<std::string> langs) {
    langs = without_repeats(std::move(langs));
    if (langs == langs_) return;
    json list = json::array();
    for (const auto& code : langs) list.push_back({{"code", code}, {"name", language_name(code)}});
    langs_frame_ =
        net::sse_frame("langs", list.dump(-1, ' ', false, json::error_handler_t::replace));
    auto shown = std::make_shared<const Shown>(Shown{langs, render_audience_page(langs, source_)});
    {
        std::lock_guard lock(shown_mutex_);
        shown_ = std::move(shown);
    }
    const auto event = std::make_shared<const std::string>(langs_frame_);
    // Pages on a dropped language hear it too, and move to one still offered.
    for (const auto& old : langs_)
        if (std::find(langs.begin(), langs.end(), old) == langs.end()) {
            feeds_.erase(old);
            server_->publish(old, event, nullptr);
        }
    const bool first = langs_.empty();
    langs_ = std::move(langs);
    for (const auto& lang : langs_)
        server_->publish(lang, first ? nullptr : event, with_langs(feeds_[lang].replay()));
}

void AudiencePage::add_line(const std::string& lang, std::string_view source,
                            std::string_view translated, std::uint64_t id, bool growing) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.add_line(source, translated, id, growing));
}

void AudiencePage::grow(const std::string& lang, std::uint64_t id, std::string_view translated,
                        bool growing) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.grow(id, translated, growing));
}

void AudiencePage::set_partial(const std::string& lang, std::string_view text) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.set_partial(text));
}

void AudiencePage::clear(const std::string& lang) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.clear());
}

void AudiencePage::publish(const std::string& lang, const CaptionFeed::Update& update) {
    server_->publish(lang, update.event, with_langs(update.replay));
}

// A viewer that can't catch up event by event is sent the state, and with it
// the languages, which it may have missed as well.
std::shared_ptr<const std::string> AudiencePage::with_langs(
    const std::shared_ptr<const std::string>& replay) {
    return std::make_shared<const std::string>(*replay + langs_frame_);
}

}  // namespace norvale
