// Server mode: the recognizer's short-lived key before every connection, and
// the usage heartbeat beside the recognizer. Backend calls run on worker
// threads while the loop goes on streaming.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include "account/api.h"
#include "engine/pipeline_run.h"
#include "net/loop.h"

namespace norvale {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double KEY_REFRESH_MARGIN_SEC = 120.0;
constexpr double DEFAULT_KEY_LIFETIME_SEC = 3600.0;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<double> number(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string text(const json& answer, const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Truncated toward zero, held within int.
int whole(double v) {
    if (!(v == v)) return 0;  // NaN
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::trunc(std::min(hi, std::max(lo, v))));
}

}  // namespace

void PipelineRun::emit_quota(double remaining, double allowance, const std::string& plan) {
    Q_EMIT sh_.relay.quota(whole(remaining), whole(allowance), QString::fromStdString(plan));
}

asio::awaitable<void> PipelineRun::ensure_stt_key() {
    if (!parts_.api || wall_now() < key_expiry_ - KEY_REFRESH_MARGIN_SEC) co_return;
    auto api = parts_.api;
    auto fetch = [api] { return api->stt_token(); };
    const json answer = co_await net::run_blocking(std::move(fetch));
    const std::string key = answer.is_object() ? text(answer, "key") : std::string();
    if (key.empty()) throw ApiError(ApiFailure::missing_key);
    parts_.stt->api_key = key;
    if (std::string model = text(answer, "model"); !model.empty()) parts_.stt->model = model;
    key_expiry_ = number(answer, "expiresAt").value_or(wall_now() + DEFAULT_KEY_LIFETIME_SEC);
    if (auto remaining = number(answer, "remainingSec")) {
        emit_quota(*remaining, 0, text(answer, "plan"));
    }
}

asio::awaitable<void> PipelineRun::heartbeat_loop() {
    if (!parts_.api) co_return;
    const double period = std::chrono::duration<double>(periods_.heartbeat_period).count();
    double collected = 0.0;
    Clock::time_point previous = Clock::now();
    // Reports the network failed, oldest first, each with the key it was first
    // sent with, so that the backend counts each one once however often it
    // arrives.
    std::deque<UsageReport> unsent;
    for (;;) {
        co_await net::sleep_for(periods_.heartbeat_tick);
        const Clock::time_point now = Clock::now();
        // A whole interval counts, or not, by the state at its closing tick.
        if (sh_.active.load()) collected += std::chrono::duration<double>(now - previous).count();
        previous = now;
        // Audio the outage buffer could not keep never reached the recognizer.
        collected = std::max(0.0, collected - unsent_sec_);
        unsent_sec_ = 0.0;
        if (collected >= period) {
            if (unsent.size() >= MAX_UNSENT_REPORTS) unsent.pop_front();
            unsent.push_back({std::floor(collected), new_idempotency_key()});
            collected = 0.0;
        }
        while (!unsent.empty()) {
            const ReportOutcome outcome = co_await send_report(unsent.front());
            if (outcome == ReportOutcome::again) break;  // the next tick tries it again
            if (outcome == ReportOutcome::end) co_return;
            unsent.pop_front();
        }
    }
}

asio::awaitable<PipelineRun::ReportOutcome> PipelineRun::send_report(const UsageReport& r) {
    auto api = parts_.api;
    auto report = [api, seconds = r.seconds, key = r.key] { return api->heartbeat(seconds, key); };
    json answer;
    try {
        answer = co_await net::run_blocking(std::move(report));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The network, or a backend briefly away: the same report again.
        if (failure_course(failure) == FailureCourse::retry) co_return ReportOutcome::again;
        try {
            std::rethrow_exception(failure);
        } catch (const ApiError&) {
            emit_status({RunStatusKind::usage_report_failed, 0.0, {}, failure});
            co_return ReportOutcome::done;
        } catch (...) {
            // A refused sign-in, or the shutdown: no more reports this run.
            co_return ReportOutcome::end;
        }
    }
    if (!answer.is_object()) co_return ReportOutcome::end;
    emit_quota(number(answer, "remainingSec").value_or(0),
               number(answer, "allowanceSec").value_or(0), text(answer, "plan"));
    if (auto ex = answer.find("exhausted");
        ex != answer.end() && ex->is_boolean() && ex->get<bool>()) {
        emit_status({RunStatusKind::exhausted});
        sh_.request_stop();
        co_return ReportOutcome::end;
    }
    co_return ReportOutcome::done;
}

}  // namespace norvale
