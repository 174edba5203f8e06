#include "server/subtitle_jobs.h"

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

#include "app/languages.h"
#include "server/log.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

bool known_language(const json& code) {
    if (!code.is_string()) return false;
    const auto& c = code.get_ref<const std::string&>();
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                       [&](const Language& l) { return l.code == c; });
}

std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// "1", "2", ...: a line's position in the whole caption list.
std::optional<long long> position(const std::string& key) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    if (ec != std::errc() || end != key.data() + key.size() || v < 1 || key[0] == '0')
        return std::nullopt;
    return v;
}

struct Job {
    long long minutes = 0;
    std::vector<std::string> languages;
    bool paid = false;
};

// The user's own job; another user's job is as unknown as a missing one.
std::optional<Job> find_job(Database& db, const std::string& uid, const std::string& id) {
    std::optional<Job> out;
    db.with([&](pqxx::connection_base& c) {
        const auto r = pqxx::nontransaction(c).exec_params(
            "SELECT minutes, array_to_json(languages)::text, paid FROM subtitle_jobs "
            "WHERE id = $1::uuid AND uid = $2",
            id, uid);
        if (r.empty()) return;
        Job j;
        j.minutes = r[0][0].as<long long>();
        j.languages = json::parse(r[0][1].as<std::string>()).get<std::vector<std::string>>();
        j.paid = r[0][2].as<bool>();
        out = j;
    });
    return out;
}

// Counts `n` more lines of `lang` against the job's bound; false (and nothing
// counted) when they would pass it.
bool reserve_lines(Database& db, const std::string& id, const std::string& lang, long long n,
                   long long bound) {
    bool ok = false;
    db.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        tx.exec_params(
            "INSERT INTO subtitle_lines_used (job_id, lang) VALUES ($1::uuid, $2) "
            "ON CONFLICT DO NOTHING",
            id, lang);
        ok = !tx.exec_params(
                    "UPDATE subtitle_lines_used SET lines = lines + $3 "
                    "WHERE job_id = $1::uuid AND lang = $2 AND lines + $3 <= $4 RETURNING 1",
                    id, lang, n, bound)
                  .empty();
        tx.commit();
    });
    return ok;
}

void release_lines(Database& db, const std::string& id, const std::string& lang, long long n) {
    db.with([&](pqxx::connection_base& c) {
        pqxx::nontransaction(c).exec_params(
            "UPDATE subtitle_lines_used SET lines = GREATEST(0, lines - $3) "
            "WHERE job_id = $1::uuid AND lang = $2",
            id, lang, n);
    });
}

}  // namespace

bool is_job_id(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

SubtitleJobs::SubtitleJobs(const ServerConfig& config, Database& db, ChatTranslator& chat)
    : config_(config), db_(db), chat_(chat), provider_(config) {}

HttpOut SubtitleJobs::checkout(const HttpIn& in, const VerifiedUser& user) {
    if (!provider_.configured()) return error_answer(503, "billing_not_configured");
    const auto body = json::parse(in.body, nullptr, false);
    if (!body.is_object() || !body.contains("minutes") || !body["minutes"].is_number_integer() ||
        !body.contains("languages") || !body["languages"].is_array() || body["languages"].empty())
        return error_answer(400, "bad_request");
    const auto minutes = body["minutes"].get<long long>();
    if (minutes < 1 || minutes > config_.max_subtitle_minutes)
        return error_answer(400, "bad_request");
    std::vector<std::string> languages;
    for (const auto& l : body["languages"]) {
        if (!known_language(l)) return error_answer(400, "bad_request");
        if (std::find(languages.begin(), languages.end(), l) != languages.end())
            return error_answer(400, "bad_request");
        languages.push_back(l.get<std::string>());
    }
    const long long quantity = minutes * static_cast<long long>(languages.size());
    std::string id;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        tx.exec_params(
            "INSERT INTO accounts (uid, email, remaining_sec) VALUES ($1, $2, $3) "
            "ON CONFLICT DO NOTHING",
            user.uid, user.email, config_.free_allowance_sec);
        id = tx.exec_params(
                   "INSERT INTO subtitle_jobs (uid, minutes, languages, amount_cents) "
                   "SELECT $1, $2, array_agg(l), $4 FROM json_array_elements_text($3::json) l "
                   "RETURNING id::text",
                   user.uid, minutes, json(languages).dump(),
                   quantity * config_.subtitle_cents_per_language_minute)
                 .at(0)[0]
                 .as<std::string>();
        tx.commit();
    });
    try {
        const auto url = provider_.payment_checkout(
            user.uid, id, config_.subtitle_cents_per_language_minute, quantity,
            "Subtitles: " + std::to_string(minutes) + " min × " + std::to_string(languages.size()) +
                " languages");
        return json_answer(200, ojson{{"url", url}, {"jobId", id}}.dump());
    } catch (const ProviderError& e) {
        log_event("warn", "billing_provider_error", {{"uid", user.uid}, {"detail", e.what()}});
        return error_answer(502, "billing_provider_error");
    }
}

HttpOut SubtitleJobs::job(const HttpIn& in, const VerifiedUser& user) {
    if (!provider_.configured()) return error_answer(503, "billing_not_configured");
    const auto it = in.query.find("id");
    if (it == in.query.end() || !is_job_id(it->second)) return error_answer(400, "bad_request");
    const auto job = find_job(db_, user.uid, it->second);
    if (!job) return error_answer(404, "job_not_found");
    return json_answer(200, ojson{{"paid", job->paid}}.dump());
}

HttpOut SubtitleJobs::translate(const HttpIn& in, const VerifiedUser& user) {
    if (!provider_.configured()) return error_answer(503, "billing_not_configured");
    const auto body = json::parse(in.body, nullptr, false);
    if (!body.is_object() || !body.contains("jobId") || !body["jobId"].is_string() ||
        !is_job_id(body["jobId"].get_ref<const std::string&>()) || !body.contains("lang") ||
        !known_language(body["lang"]) || !body.contains("source") || !body["source"].is_string() ||
        body["source"].get_ref<const std::string&>().size() > 16 || !body.contains("lines") ||
        !body["lines"].is_object())
        return error_answer(400, "bad_request");
    const auto id = body["jobId"].get<std::string>();
    const auto lang = body["lang"].get<std::string>();
    const auto source = body["source"].get<std::string>();
    std::map<long long, std::pair<std::string, std::string>> lines;  // by position: key, text
    if (body["lines"].size() > MAX_BATCH_LINES) return error_answer(413, "too_large");
    for (const auto& [key, text] : body["lines"].items()) {
        const auto at = position(key);
        if (!at || !text.is_string()) return error_answer(400, "bad_request");
        if (code_points(text.get_ref<const std::string&>()) > MAX_LINE_CHARS)
            return error_answer(413, "too_large");
        lines[*at] = {key, text.get<std::string>()};
    }
    TermRules glossary;
    if (body.contains("glossary")) {
        const auto read = read_rules(body["glossary"], glossary);
        if (read == RulesRead::too_large) return error_answer(413, "too_large");
        if (read != RulesRead::ok) return error_answer(400, "bad_request");
    }

    const auto job = find_job(db_, user.uid, id);
    if (!job) return error_answer(404, "job_not_found");
    if (!job->paid) return error_answer(402, "payment_required");
    if (std::find(job->languages.begin(), job->languages.end(), lang) == job->languages.end())
        return error_answer(403, "language_not_paid");
    const long long bound = job->minutes * LINES_PER_MINUTE;
    const auto n = static_cast<long long>(lines.size());
    if ((!lines.empty() && lines.rbegin()->first > bound) ||
        !reserve_lines(db_, id, lang, n, bound))
        return error_answer(403, "too_many_lines");

    ojson out = ojson::object();
    ChatHistory history;
    try {
        for (const auto& [at, line] : lines) {
            const auto& [key, text] = line;
            const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
            const auto translation =
                blank ? std::string{}
                      : chat_.translate(text, source, lang, history, rules_in_text(glossary, text));
            out[key] = translation;
            if (blank) continue;
            history.emplace_back(text, translation);
            if (history.size() > 3) history.erase(history.begin());
        }
    } catch (const ProviderError& e) {
        release_lines(db_, id, lang, n);
        log_event("warn", "translate_provider_error",
                  {{"request_id", in.request_id}, {"detail", e.what()}});
        return error_answer(502, "translate_provider_error");
    }
    return json_answer(200,
                       ojson{{"lines", out}}.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace norvale::server
