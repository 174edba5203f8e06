#include "server/broadcast_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "app/languages.h"
#include "audience/page.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

HttpOut broadcast_answer(const Broadcast& b) {
    return json_answer(
        200,
        ojson{
            {"code", b.code}, {"path", "/v/" + b.code + "/"}, {"seq", b.last_seq}, {"live", b.live}}
            .dump());
}

HttpOut refusal(int status, const std::string& code, long long seq) {
    return json_answer(status, ojson{{"error", code}, {"seq", seq}}.dump());
}

bool known_language(const std::string& code) {
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                       [&](const Language& l) { return l.code == code; });
}

const std::string* text_of(const json& caption, const char* key) {
    const auto it = caption.find(key);
    if (it == caption.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The event's data for a caption as viewers get it, from the fields its kind
// has; nullopt when one is missing. Built here, so a publisher's text can never
// become more than a JSON string of one event.
std::optional<std::string> event_data(CaptionKind kind, const json& caption, std::size_t& bytes) {
    ojson data = ojson::object();
    if (kind == CaptionKind::line) {
        const auto* source = text_of(caption, "source");
        const auto* translated = text_of(caption, "translated");
        if (!source || !translated) return std::nullopt;
        data["source"] = *source;
        data["translated"] = *translated;
        bytes = source->size() + translated->size();
    } else if (kind == CaptionKind::partial) {
        const auto* text = text_of(caption, "text");
        if (!text) return std::nullopt;
        data["text"] = *text;
        bytes = text->size();
    }
    return data.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

BroadcastApi::BroadcastApi(const ServerConfig& config, BroadcastStore& store)
    : config_(config), store_(store) {}

HttpOut BroadcastApi::get(const VerifiedUser& user) {
    return broadcast_answer(store_.of_user(user.uid));
}

HttpOut BroadcastApi::renew(const VerifiedUser& user) {
    return broadcast_answer(store_.renew(user.uid));
}

HttpOut BroadcastApi::publish(const HttpIn& in, const VerifiedUser& user) {
    const auto body = json::parse(in.body, nullptr, false);
    if (!body.is_object() || !body.contains("captions") || !body["captions"].is_array())
        return error_answer(400, "bad_request");
    const auto& captions = body["captions"];
    if (captions.size() > MAX_PUBLISH_BATCH) return error_answer(413, "too_large");
    const auto mine = store_.of_user(user.uid);
    // A code names the broadcast the publisher means; it must be the user's own.
    if (body.contains("code") && (!body["code"].is_string() || body["code"] != mine.code))
        return refusal(403, "not_your_broadcast", mine.last_seq);
    long long last = mine.last_seq;
    for (const auto& c : captions) {
        if (!c.is_object() || !c.contains("seq") || !c["seq"].is_number_integer() ||
            !c.contains("kind") || !c["kind"].is_string())
            return refusal(400, "bad_request", last);
        const long long seq = c["seq"].get<long long>();
        const auto kind = kind_of(c["kind"].get<std::string>());
        if (!kind || seq < 1) return refusal(400, "bad_request", last);
        std::string lang;
        if (*kind != CaptionKind::end) {
            const auto* l = text_of(c, "lang");
            if (!l || !known_language(*l)) return refusal(400, "bad_language", last);
            lang = *l;
        }
        std::size_t bytes = 0;
        const auto data = event_data(*kind, c, bytes);
        if (!data) return refusal(400, "bad_request", last);
        if (bytes > config_.broadcast_max_caption_bytes)
            return refusal(413, "caption_too_large", last);
        const auto outcome = store_.publish(user.uid, seq, lang, *kind, *data);
        switch (outcome.result) {
            case PublishResult::stored:
            case PublishResult::repeated:
                last = std::max(last, outcome.last_seq);
                break;
            case PublishResult::gap:
                return refusal(409, "sequence_gap", outcome.last_seq);
            case PublishResult::rate_limited: {
                auto out = refusal(429, "rate_limited", outcome.last_seq);
                out.headers.emplace_back("Retry-After", "1");
                return out;
            }
        }
    }
    return json_answer(200, ojson{{"seq", last}}.dump());
}

std::optional<HttpOut> BroadcastApi::viewer(const HttpIn& in) {
    const std::string& p = in.path;
    if (p.rfind("/v/", 0) != 0) return std::nullopt;
    if (in.method != "GET") return error_answer(405, "method_not_allowed");
    const auto slash = p.find('/', 3);
    const std::string code =
        p.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
    const std::string rest = slash == std::string::npos ? std::string() : p.substr(slash);
    if (rest != "" && rest != "/" && rest != "/events") return error_answer(404, "not_found");
    const auto b = store_.by_code(code);
    if (!b) return error_answer(404, "not_found");
    if (rest.empty()) {
        // The page asks for its stream relative to itself, so it lives under a slash.
        HttpOut out = json_answer(308, "");
        out.content_type = "text/plain";
        out.headers.emplace_back("Location", code + "/");
        out.headers.emplace_back("Referrer-Policy", "no-referrer");
        return out;
    }
    return rest == "/" ? page(*b) : events(in, *b);
}

std::vector<std::string> BroadcastApi::languages(const Broadcast& b) {
    const auto used = store_.languages(b.id);
    std::vector<std::string> out;
    for (const auto& l : LANGUAGES)
        if (used.empty() || std::find(used.begin(), used.end(), l.code) != used.end())
            out.emplace_back(l.code);
    return out;
}

HttpOut BroadcastApi::page(const Broadcast& b) {
    HttpOut out = json_answer(200, render_audience_page(languages(b), true));
    out.content_type = "text/html; charset=utf-8";
    out.headers = {{"Content-Security-Policy", audience_page_policy()},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cache-Control", "no-store"},
                   {"X-Content-Type-Options", "nosniff"}};
    return out;
}

HttpOut BroadcastApi::events(const HttpIn& in, const Broadcast& b) {
    std::string lang;
    if (const auto it = in.query.find("lang"); it != in.query.end()) {
        if (!known_language(it->second)) return error_answer(404, "not_found");
        lang = it->second;
    } else {
        lang = languages(b).front();
    }
    std::optional<long long> last;
    if (const auto id = in.header("last-event-id"); !id.empty()) {
        long long v = 0;
        const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
        if (ec == std::errc{} && end == id.data() + id.size() && v >= 0) last = v;
    }
    if (!hub_) return error_answer(503, "broadcast_unavailable");
    if (hub_->viewers(b.id) >= static_cast<std::size_t>(config_.broadcast_max_viewers)) {
        auto out = error_answer(503, "too_many_viewers");
        out.headers.emplace_back("Retry-After", "30");
        return out;
    }
    HttpOut out;
    out.content_type = "text/event-stream; charset=utf-8";
    out.headers = {{"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
    out.stream = [hub = hub_, id = b.id, lang, last,
                  live = b.live](std::shared_ptr<StreamSink> sink) {
        if (hub->join(id, lang, last, sink) == BroadcastHub::Join::full) {
            sink->close();
            return;
        }
        sink->push(std::string("event: live\ndata: {\"on\":") + (live ? "true" : "false") +
                   "}\n\n");
    };
    return out;
}

}  // namespace norvale::server
