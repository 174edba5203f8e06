#include "standin/ws_script.h"

namespace norvale::standin {

void WsScript::on_open(WsActions actions) {
    std::lock_guard lock(m_);
    rules_.push_back({When::open, 0, {}, std::move(actions)});
}

void WsScript::after_audio(std::size_t bytes, WsActions actions) {
    std::lock_guard lock(m_);
    rules_.push_back({When::audio, bytes, {}, std::move(actions)});
}

void WsScript::on_message(std::string type, WsActions actions) {
    std::lock_guard lock(m_);
    rules_.push_back({When::message, 0, std::move(type), std::move(actions)});
}

void WsScript::clear() {
    std::lock_guard lock(m_);
    rules_.clear();
}

template <class Match>
WsActions WsScript::due(Progress& p, Match match) const {
    std::lock_guard lock(m_);
    p.fired.resize(rules_.size(), false);
    WsActions out;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (p.fired[i] || !match(rules_[i])) continue;
        p.fired[i] = true;
        out.insert(out.end(), rules_[i].actions.begin(), rules_[i].actions.end());
    }
    return out;
}

WsActions WsScript::opened(Progress& p) const {
    return due(p, [](const Rule& r) { return r.when == When::open; });
}

WsActions WsScript::audio(Progress& p, std::size_t more_bytes) const {
    p.audio_bytes += more_bytes;
    return due(p, [&](const Rule& r) { return r.when == When::audio && p.audio_bytes >= r.bytes; });
}

WsActions WsScript::message(Progress& p, std::string_view type) const {
    return due(p, [&](const Rule& r) { return r.when == When::message && r.type == type; });
}

}  // namespace norvale::standin
