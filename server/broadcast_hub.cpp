#include "server/broadcast_hub.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <algorithm>
#include <charconv>

#include "server/log.h"

namespace norvale::server {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t STATE_LINES = 50;  // lines a fresh viewer starts with
constexpr auto LISTEN_POLL_US = 200000;  // how soon a stop is seen
constexpr auto RELISTEN_AFTER = std::chrono::seconds(1);

}  // namespace

std::string sse_event(long long id, const std::string& name, const std::string& data) {
    return "id: " + std::to_string(id) + "\nevent: " + name + "\ndata: " + data + "\n\n";
}

BroadcastHub::BroadcastHub(std::string listen_url, BroadcastStore& store,
                           const ServerConfig& config)
    : listen_url_(std::move(listen_url)), store_(store), config_(config) {}

BroadcastHub::~BroadcastHub() {
    stop();
}

void BroadcastHub::start() {
    thread_ = std::thread([this] { listen_loop(); });
}

void BroadcastHub::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (const auto& [id, r] : rooms_)
        for (const auto& v : r->viewers) v->sink->close();
    rooms_.clear();
}

std::shared_ptr<BroadcastHub::Room> BroadcastHub::room(long long broadcast, bool make) {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(broadcast);
    if (it != rooms_.end()) return it->second;
    if (!make) return nullptr;
    return rooms_[broadcast] = std::make_shared<Room>();
}

std::size_t BroadcastHub::viewers(long long broadcast) {
    std::lock_guard lock(mutex_);
    const auto it = rooms_.find(broadcast);
    if (it == rooms_.end()) return 0;
    return std::count_if(it->second->viewers.begin(), it->second->viewers.end(),
                         [](const auto& v) { return !v->sink->closed(); });
}

void BroadcastHub::send(Viewer& v, const StoredCaption& c) {
    if (c.seq <= v.last_seq) return;
    v.sink->push(sse_event(c.seq, kind_text(c.kind), c.data));
    v.last_seq = c.seq;
}

BroadcastHub::Join BroadcastHub::join(long long broadcast, const std::string& lang,
                                      std::optional<long long> last_seq,
                                      std::shared_ptr<StreamSink> sink) {
    // A delivery may drop the room as we take it: take the one that stays.
    auto r = room(broadcast, true);
    std::unique_lock delivering(r->delivering);
    while (room(broadcast, false) != r) {
        delivering.unlock();
        r = room(broadcast, true);
        delivering = std::unique_lock(r->delivering);
    }
    if (viewers(broadcast) >= static_cast<std::size_t>(config_.broadcast_max_viewers))
        return Join::full;
    auto v = std::make_shared<Viewer>(Viewer{lang, last_seq.value_or(0), std::move(sink)});
    const auto kept = store_.after(broadcast, v->last_seq, lang, config_.broadcast_keep);
    if (last_seq) {
        for (const auto& c : kept) send(*v, c);
    } else {
        // A fresh page starts with the latest lines, not every partial on the way.
        ojson lines = ojson::array();
        for (const auto& c : kept)
            if (c.kind == CaptionKind::line) lines.push_back(ojson::parse(c.data));
        if (lines.size() > STATE_LINES) lines.erase(lines.begin(), lines.end() - STATE_LINES);
        if (!kept.empty()) v->last_seq = kept.back().seq;
        v->sink->push(sse_event(v->last_seq, "state",
                                ojson{{"lines", lines}, {"partial", ""}}.dump(
                                    -1, ' ', false, ojson::error_handler_t::replace)));
    }
    std::lock_guard lock(mutex_);
    r->viewers.push_back(std::move(v));
    return Join::joined;
}

void BroadcastHub::deliver(long long broadcast) {
    const auto r = room(broadcast, false);
    if (!r) return;
    std::lock_guard delivering(r->delivering);
    std::vector<std::shared_ptr<Viewer>> viewers;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(r->viewers, [](const auto& v) { return v->sink->closed(); });
        viewers = r->viewers;
        if (viewers.empty()) {
            rooms_.erase(broadcast);
            return;
        }
    }
    std::map<std::string, long long> from;  // per language, the oldest a viewer has
    for (const auto& v : viewers) {
        const auto [it, added] = from.emplace(v->lang, v->last_seq);
        if (!added) it->second = std::min(it->second, v->last_seq);
    }
    for (const auto& [lang, after] : from) {
        const auto captions = store_.after(broadcast, after, lang, config_.broadcast_keep);
        for (const auto& v : viewers)
            if (v->lang == lang)
                for (const auto& c : captions) send(*v, c);
    }
}

void BroadcastHub::deliver_all() {
    std::vector<long long> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, r] : rooms_) ids.push_back(id);
    }
    for (const auto id : ids) deliver(id);
}

void BroadcastHub::announced(const std::string& payload) {
    const auto space = payload.find(' ');
    long long id = 0;
    if (space == std::string::npos ||
        std::from_chars(payload.data(), payload.data() + space, id).ec != std::errc{})
        return;
    if (payload.compare(space + 1, std::string::npos, "renew") == 0) {
        // The old link is dead: its viewers go now (a reconnect finds nothing).
        if (const auto r = room(id, false)) {
            std::lock_guard lock(mutex_);
            for (const auto& v : r->viewers) v->sink->close();
        }
        return;
    }
    deliver(id);
}

void BroadcastHub::listen_loop() {
    struct Receiver : pqxx::notification_receiver {
        Receiver(pqxx::connection_base& c, BroadcastHub& hub)
            : pqxx::notification_receiver(c, BROADCAST_CHANNEL), hub(hub) {}
        void operator()(const std::string& payload, int) override { hub.announced(payload); }
        BroadcastHub& hub;
    };
    while (!stopping_) {
        try {
            pqxx::connection c(listen_url_);
            Receiver receiver(c, *this);
            listening_ = true;
            log_event("info", "broadcast_listening");
            deliver_all();  // what was announced while no one listened
            while (!stopping_) c.await_notification(0, LISTEN_POLL_US);
        } catch (const std::exception& e) {
            if (listening_) log_event("warn", "broadcast_listen_lost", {{"detail", e.what()}});
            listening_ = false;
            for (auto waited = std::chrono::milliseconds(0); !stopping_ && waited < RELISTEN_AFTER;
                 waited += std::chrono::milliseconds(50))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    listening_ = false;
}

}  // namespace norvale::server
