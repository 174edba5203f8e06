#include "server/api.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "server/log.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t MAX_IDEMPOTENCY_KEY = 200;

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

ojson quota_json(const Quota& q) {
    return {{"remainingSec", q.remaining_sec},
            {"allowanceSec", q.allowance_sec},
            {"plan", plan_text(q.plan)}};
}

HttpOut bad_request() {
    return error_answer(400, "bad_request");
}

HttpOut rate_limited(const RateDecision& d) {
    auto out = error_answer(429, "rate_limited");
    out.headers.emplace_back("Retry-After", std::to_string(d.retry_after_sec));
    return out;
}

}  // namespace

HttpOut json_answer(int status, std::string body) {
    HttpOut out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

HttpOut error_answer(int status, const std::string& code) {
    return json_answer(status, ojson{{"error", code}}.dump());
}

Api::Api(const ServerConfig& config, Database& db, TokenVerifier& verifier)
    : config_(config),
      db_(db),
      verifier_(verifier),
      accounts_(db, config),
      billing_(config, db, accounts_),
      deepgram_(config),
      chat_(config),
      subtitles_(config, db, chat_),
      per_user_(db, "u", config.rate_per_user_per_min),
      per_address_(db, "a", config.rate_per_address_per_min) {}

HttpOut Api::handle(const HttpIn& in) {
    try {
        return route(in);
    } catch (const DatabaseUnavailable& e) {
        log_event("warn", "database_unavailable",
                  {{"request_id", in.request_id}, {"detail", e.what()}});
        return error_answer(503, "database_unavailable");
    } catch (const std::exception& e) {
        log_event("error", "internal_error", {{"request_id", in.request_id}, {"detail", e.what()}});
        return error_answer(500, "internal_error");
    }
}

HttpOut Api::route(const HttpIn& in) {
    const auto& m = in.method;
    const auto& p = in.path;
    if (p == "/healthz" && m == "GET") return json_answer(200, R"({"status":"ok"})");
    if (p == "/readyz" && m == "GET") return ready();
    if (p == "/api/version" && m == "GET") return version();
    // Before the schema is in place there is nothing to count in, and every
    // call that gets past the checks below answers database_unavailable.
    if (ready_)
        if (const auto d = per_address_.allow(in.client_address); !d.allowed)
            return rate_limited(d);
    if (m == "POST" && p == "/webhooks/billing")
        return ready_ ? billing_.webhook(in) : error_answer(503, "database_unavailable");
    const bool known =
        (m == "GET" && p == "/api/me") || (m == "POST" && p == "/api/heartbeat") ||
        (m == "POST" && p == "/api/stt-token") || (m == "POST" && p == "/api/translate") ||
        (m == "POST" && p == "/api/checkout") || (m == "POST" && p == "/api/portal") ||
        (m == "POST" && p == "/api/subtitle-checkout") ||
        (m == "GET" && p == "/api/subtitle-job") || (m == "POST" && p == "/api/subtitle-translate");
    if (!known) return error_answer(404, "not_found");

    VerifiedUser user;
    if (auto refused = authenticated(in, user); refused.status != 200) return refused;
    HttpOut out;
    if (!ready_) {
        out = error_answer(503, "database_unavailable");
    } else if (const auto d = per_user_.allow(user.uid); !d.allowed) {
        out = rate_limited(d);
    } else if (p == "/api/me") {
        out = me(user);
    } else if (p == "/api/heartbeat") {
        out = heartbeat(in, user);
    } else if (p == "/api/stt-token") {
        out = stt_token(user);
    } else if (p == "/api/checkout") {
        out = billing_.checkout(user);
    } else if (p == "/api/portal") {
        out = billing_.portal(user);
    } else if (p == "/api/subtitle-checkout") {
        out = subtitles_.checkout(in, user);
    } else if (p == "/api/subtitle-job") {
        out = subtitles_.job(in, user);
    } else if (p == "/api/subtitle-translate") {
        out = subtitles_.translate(in, user);
    } else {
        out = translate(in);
    }
    out.uid = user.uid;
    return out;
}

HttpOut Api::authenticated(const HttpIn& in, VerifiedUser& user) {
    try {
        user = verifier_.verify_header(in.header("authorization"));
        return json_answer(200, "");
    } catch (const TokenError& e) {
        log_event("info", "token_refused", {{"request_id", in.request_id}, {"reason", e.what()}});
        return error_answer(401, e.code);
    }
}

HttpOut Api::me(const VerifiedUser& user) {
    return json_answer(200, quota_json(accounts_.quota(user.uid, user.email)).dump());
}

HttpOut Api::heartbeat(const HttpIn& in, const VerifiedUser& user) {
    const auto body = json::parse(in.body, nullptr, false);
    if (!body.is_object() || !body.contains("seconds")) return bad_request();
    const auto& s = body["seconds"];
    long long seconds;
    if (s.is_number_integer()) {
        if (s.is_number_unsigned() && s.get<unsigned long long>() > 1ULL << 40)
            return error_answer(400, "report_too_long");
        seconds = s.get<long long>();
    } else if (s.is_number_float() && std::isfinite(s.get<double>())) {
        if (std::fabs(s.get<double>()) > 1e12) return error_answer(400, "report_too_long");
        seconds = static_cast<long long>(s.get<double>());  // whole seconds, toward zero
    } else {
        return bad_request();
    }
    if (seconds < 0) return bad_request();
    if (seconds > config_.max_report_sec) return error_answer(400, "report_too_long");
    std::optional<std::string> key;
    if (const auto k = in.header("idempotency-key"); !k.empty()) {
        if (k.size() > MAX_IDEMPOTENCY_KEY) return bad_request();
        key = k;
    }
    const auto stored = accounts_.heartbeat(user.uid, user.email, seconds, key);
    return json_answer(stored.status, stored.body);
}

HttpOut Api::stt_token(const VerifiedUser& user) {
    if (!deepgram_.configured()) return error_answer(503, "stt_not_configured");
    const auto q = accounts_.quota(user.uid, user.email);
    if (q.remaining_sec <= 0) return error_answer(403, "quota_exceeded");
    try {
        const auto key = deepgram_.create(user.uid);
        return json_answer(200, ojson{{"key", key.key},
                                      {"model", config_.deepgram_model},
                                      {"expiresAt", key.expires_at},
                                      {"provider", "deepgram"},
                                      {"remainingSec", q.remaining_sec},
                                      {"plan", plan_text(q.plan)}}
                                    .dump());
    } catch (const ProviderError& e) {
        log_event("warn", "stt_provider_error", {{"uid", user.uid}, {"detail", e.what()}});
        return error_answer(502, "stt_provider_error");
    }
}

HttpOut Api::translate(const HttpIn& in) {
    const auto body = json::parse(in.body, nullptr, false);
    if (!body.is_object()) return bad_request();
    for (const char* k : {"text", "source", "target"})
        if (!body.contains(k) || !body[k].is_string()) return bad_request();
    const auto& text = body["text"].get_ref<const std::string&>();
    const auto& source = body["source"].get_ref<const std::string&>();
    const auto& target = body["target"].get_ref<const std::string&>();
    if (code_points(text) > config_.max_text_chars || source.size() > 16 || target.size() > 16)
        return error_answer(413, "too_large");
    ChatHistory history;
    if (body.contains("history")) {
        const auto& h = body["history"];
        if (!h.is_array()) return bad_request();
        if (h.size() > config_.max_history) return error_answer(413, "too_large");
        std::size_t chars = 0;
        for (const auto& pair : h) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !pair[1].is_string())
                return bad_request();
            history.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            chars += code_points(history.back().first) + code_points(history.back().second);
        }
        if (chars > config_.max_history_chars) return error_answer(413, "too_large");
    }
    TermRules glossary;
    if (body.contains("glossary")) {
        const auto read = read_rules(body["glossary"], glossary);
        if (read == RulesRead::too_large) return error_answer(413, "too_large");
        if (read != RulesRead::ok) return bad_request();
    }
    if (!chat_.configured()) return error_answer(503, "translate_not_configured");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return json_answer(200, R"({"translation":""})");
    try {
        const auto translation =
            chat_.translate(text, source, target, history, rules_in_text(glossary, text));
        return json_answer(200, ojson{{"translation", translation}}.dump(
                                    -1, ' ', false, ojson::error_handler_t::replace));
    } catch (const ProviderError& e) {
        log_event("warn", "translate_provider_error",
                  {{"request_id", in.request_id}, {"detail", e.what()}});
        return error_answer(502, "translate_provider_error");
    }
}

HttpOut Api::version() const {
    return json_answer(200, ojson{{"version", config_.latest_version},
                                  {"downloads", {{"page", config_.download_page}}}}
                                .dump());
}

HttpOut Api::ready() {
    if (ready_ && db_.reachable()) return json_answer(200, R"({"status":"ready"})");
    return error_answer(503, "database_unavailable");
}

}  // namespace norvale::server
