#include "standin/backend.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace norvale::standin {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* KEY_PREFIX = "dgtmp_";

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Response answer(const ojson& body) {
    return Response::json(200, body.dump());
}

Response web_page(int status, const std::string& title) {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html><head><title>" + title + "</title></head><body><h1>" + title +
             "</h1><p>Norvale stand-in. You can close this tab.</p></body></html>";
    return r;
}

// The request body as a JSON object, or nothing.
std::optional<ojson> body_object(const Request& r) {
    auto body = ojson::parse(r.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    return body;
}

bool is_text(const ojson& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_string();
}

// [[source, translation], ...] with text in both places.
bool is_history(const ojson& h) {
    if (!h.is_array()) return false;
    for (const auto& pair : h)
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return false;
    return true;
}

// The optional glossary of a translation: [{"term", "rendering"}, ...], at
// most 100 entries, as the backend's contract bounds it.
constexpr std::size_t GLOSSARY_MAX = 100;
enum class GlossaryCheck { ok, malformed, too_large };

GlossaryCheck check_glossary(const ojson& body) {
    const auto g = body.find("glossary");
    if (g == body.end()) return GlossaryCheck::ok;
    if (!g->is_array()) return GlossaryCheck::malformed;
    if (g->size() > GLOSSARY_MAX) return GlossaryCheck::too_large;
    for (const auto& rule : *g)
        if (!rule.is_object() || !is_text(rule, "term") || !is_text(rule, "rendering"))
            return GlossaryCheck::malformed;
    return GlossaryCheck::ok;
}

// The stand-in's "translation" honours the glossary visibly: each term in the
// text is replaced by its rendering.
std::string apply_glossary(const ojson& body, std::string text) {
    const auto g = body.find("glossary");
    if (g == body.end()) return text;
    for (const auto& rule : *g) {
        const auto& term = rule["term"].get_ref<const std::string&>();
        const auto& rendering = rule["rendering"].get_ref<const std::string&>();
        if (term.empty()) continue;
        for (std::size_t at = 0; (at = text.find(term, at)) != std::string::npos;) {
            text.replace(at, term.size(), rendering);
            at += rendering.size();
        }
    }
    return text;
}

ojson quota_of(const BackendStandin::Account& a) {
    return {
        {"remainingSec", a.remaining_sec}, {"allowanceSec", a.allowance_sec()}, {"plan", a.plan}};
}

}  // namespace

BackendStandin::BackendStandin(Server& server, IdentityStandin& identity)
    : server_(server), identity_(identity) {
    serve_account_routes();
    serve_billing_routes();
    serve_subtitle_routes();
    routes_.route(server_, "GET", "/api/version", [this](const Request&) {
        std::chrono::milliseconds wait{0};
        if (auto r = scripted("/api/version", &wait)) return *r;
        std::lock_guard lock(mutex_);
        auto r = answer({{"version", latest_version_}, {"downloads", {{"page", download_page_}}}});
        r.delay = wait;
        return r;
    });
}

std::string BackendStandin::url() const {
    return server_.http_url();
}

// ---- scripting and accounts ----

Response BackendStandin::error(const std::string& code, int status) {
    return Response::json(status, ojson{{"error", code}}.dump());
}

Response BackendStandin::html(int status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(body);
    return r;
}

void BackendStandin::script(const std::string& path, Response response, int count) {
    std::lock_guard lock(mutex_);
    scripted_[path] = {std::move(response), {}, count};
}

void BackendStandin::script_translation(const std::string& target, Response response, int count) {
    std::lock_guard lock(mutex_);
    scripted_targets_[target] = {std::move(response), {}, count};
}

void BackendStandin::know_translation(const std::string& target, const std::string& text,
                                      std::string translation) {
    std::lock_guard lock(mutex_);
    known_[{target, text}] = std::move(translation);
}

void BackendStandin::delay(const std::string& path, std::chrono::milliseconds delay, int count) {
    std::lock_guard lock(mutex_);
    scripted_[path] = {std::nullopt, delay, count};
}

std::optional<Response> BackendStandin::scripted(const std::string& path,
                                                 std::chrono::milliseconds* delay) {
    std::lock_guard lock(mutex_);
    const auto it = scripted_.find(path);
    if (it == scripted_.end() || it->second.count <= 0) return std::nullopt;
    --it->second.count;
    *delay = it->second.delay;
    return it->second.response;
}

std::vector<Request> BackendStandin::requests(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : server_.requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

std::optional<BackendStandin::Account> BackendStandin::account(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(uid);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

void BackendStandin::set_remaining(const std::string& uid, double seconds) {
    std::lock_guard lock(mutex_);
    auto& a = accounts_[uid];
    a.uid = uid;
    a.remaining_sec = seconds;
}

void BackendStandin::set_initial_remaining(double seconds) {
    std::lock_guard lock(mutex_);
    initial_remaining_ = seconds;
}

void BackendStandin::set_plan(const std::string& uid, const std::string& plan) {
    std::lock_guard lock(mutex_);
    auto& a = accounts_[uid];
    a.uid = uid;
    a.plan = plan;
    a.customer = a.customer || plan == "paid";
}

BackendStandin::Account& BackendStandin::account_for(const IdentityStandin::TokenOwner& owner) {
    auto [it, fresh] = accounts_.try_emplace(owner.uid);
    auto& a = it->second;
    if (fresh) a.remaining_sec = initial_remaining_;
    a.uid = owner.uid;
    a.email = owner.email;
    return a;
}

void BackendStandin::api(const std::string& method, const std::string& path, Handler handler) {
    routes_.route(server_, method, path,
                  [this, path, handler = std::move(handler)](const Request& r) {
                      std::chrono::milliseconds wait{0};
                      if (auto s = scripted(path, &wait)) return *s;
                      const auto auth = r.header("Authorization").value_or("");
                      Response out;
                      if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
                          out = error("missing_token", 401);
                      } else if (auto owner = identity_.verify_id_token(auth.substr(7)); !owner) {
                          out = error("invalid_token", 401);
                      } else {
                          std::lock_guard lock(mutex_);
                          out = handler(account_for(*owner), r);
                      }
                      out.delay += wait;
                      return out;
                  });
}

void BackendStandin::page(const std::string& path,
                          std::function<Response(const Request&)> handler) {
    routes_.route(server_, "GET", path, [this, handler = std::move(handler)](const Request& r) {
        std::lock_guard lock(mutex_);
        return handler(r);
    });
}

// ---- captioning time, keys, translation ----

void BackendStandin::set_key_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    key_lifetime_ = lifetime;
}

bool BackendStandin::issued_form(const std::string& key) {
    return key.rfind(KEY_PREFIX, 0) == 0;
}

bool BackendStandin::key_valid(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    return it != keys_.end() && wall_seconds() < it->second;
}

void BackendStandin::set_latest_version(std::string version, std::string page) {
    std::lock_guard lock(mutex_);
    latest_version_ = std::move(version);
    download_page_ = std::move(page);
}

void BackendStandin::serve_account_routes() {
    api("GET", "/api/me", [](Account& a, const Request&) { return answer(quota_of(a)); });

    api("POST", "/api/stt-token", [this](Account& a, const Request&) {
        if (a.remaining_sec <= 0) return error("quota_exceeded", 403);
        const auto key = KEY_PREFIX + random_id(20);
        const double expires =
            std::floor(wall_seconds()) + static_cast<double>(key_lifetime_.count());
        keys_[key] = expires;
        return answer({{"key", key},
                       {"model", "nova-3"},
                       {"expiresAt", expires},
                       {"provider", "deepgram"},
                       {"remainingSec", a.remaining_sec},
                       {"plan", a.plan}});
    });

    api("POST", "/api/heartbeat", [this](Account& a, const Request& r) {
        // A report sent again with its key is answered as before, not charged again.
        const std::string key = a.uid + " " + r.header("Idempotency-Key").value_or("");
        if (auto seen = heartbeat_answers_.find(key); seen != heartbeat_answers_.end())
            return seen->second;
        const auto body = body_object(r);
        const auto seconds = body ? body->find("seconds") : ojson::const_iterator();
        if (!body || seconds == body->end() || !seconds->is_number_integer() ||
            seconds->get<long long>() < 0)
            return error("bad_request", 400);
        a.remaining_sec = std::max(0.0, a.remaining_sec - seconds->get<double>());
        auto out = quota_of(a);
        out["exhausted"] = a.remaining_sec <= 0;
        Response reply = answer(out);
        if (r.header("Idempotency-Key")) heartbeat_answers_[key] = reply;
        return reply;
    });

    api("POST", "/api/translate", [this](Account&, const Request& r) {
        const auto body = body_object(r);
        if (!body || !is_text(*body, "text") || !is_text(*body, "source") ||
            !is_text(*body, "target") || !body->contains("history") ||
            !is_history((*body)["history"]))
            return error("bad_request", 400);
        if (const auto g = check_glossary(*body); g != GlossaryCheck::ok)
            return g == GlossaryCheck::too_large ? error("too_large", 413)
                                                 : error("bad_request", 400);
        const auto text = apply_glossary(*body, (*body)["text"].get<std::string>());
        const auto& target = (*body)["target"].get_ref<const std::string&>();
        if (auto it = scripted_targets_.find(target);
            it != scripted_targets_.end() && it->second.count > 0) {
            --it->second.count;
            return *it->second.response;
        }
        // api() holds the lock around its handlers.
        if (const auto it = known_.find({target, text}); it != known_.end())
            return answer({{"translation", it->second}});
        return answer({{"translation", text.empty() ? "" : "[" + target + "] " + text}});
    });
}

// ---- subscription ----

void BackendStandin::serve_billing_routes() {
    api("POST", "/api/checkout", [this](Account& a, const Request&) {
        if (a.plan == "paid") return error("already_subscribed", 409);
        const auto session = "cs_" + random_id(12);
        pay_sessions_[session] = a.uid;
        return answer({{"url", url() + "/pay/checkout?session=" + session}});
    });
    api("POST", "/api/portal", [this](Account& a, const Request&) {
        if (!a.customer) return error("no_customer", 404);
        const auto session = "bps_" + random_id(12);
        portal_links_[session] = a.uid;
        return answer({{"url", url() + "/pay/portal?session=" + session}});
    });
    // What the browser opens: fetching the checkout page completes the payment.
    page("/pay/checkout", [this](const Request& r) {
        const auto it = pay_sessions_.find(r.query_value("session").value_or(""));
        if (it == pay_sessions_.end()) return web_page(404, "Unknown checkout");
        auto& a = accounts_[it->second];
        a.plan = "paid";
        a.customer = true;
        a.remaining_sec = PAID_ALLOWANCE_SEC;
        pay_sessions_.erase(it);
        return web_page(200, "Payment complete");
    });
    page("/pay/portal", [this](const Request& r) {
        return portal_links_.count(r.query_value("session").value_or(""))
                   ? web_page(200, "Your subscription")
                   : web_page(404, "Unknown portal session");
    });
}

// ---- subtitle jobs ----

std::optional<BackendStandin::Job> BackendStandin::job(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

void BackendStandin::omit_subtitle_line(std::string key) {
    std::lock_guard lock(mutex_);
    omitted_lines_.insert(std::move(key));
}

void BackendStandin::serve_subtitle_routes() {
    api("POST", "/api/subtitle-checkout", [this](Account& a, const Request& r) {
        const auto body = body_object(r);
        if (!body || !body->contains("minutes") || !(*body)["minutes"].is_number_integer() ||
            (*body)["minutes"].get<long long>() < 1 || !body->contains("languages") ||
            !(*body)["languages"].is_array() || (*body)["languages"].empty())
            return error("bad_request", 400);
        Job job{"job_" + random_id(10), a.uid, (*body)["minutes"].get<long long>(), {}, false};
        for (const auto& lang : (*body)["languages"]) {
            if (!lang.is_string()) return error("bad_request", 400);
            job.languages.push_back(lang.get<std::string>());
        }
        jobs_[job.id] = job;
        return answer({{"url", url() + "/pay/subtitle?job=" + job.id}, {"jobId", job.id}});
    });
    api("GET", "/api/subtitle-job", [this](Account& a, const Request& r) {
        const auto it = jobs_.find(r.query_value("id").value_or(""));
        if (it == jobs_.end() || it->second.uid != a.uid) return error("job_not_found", 404);
        return answer({{"paid", it->second.paid}});
    });
    page("/pay/subtitle", [this](const Request& r) {
        const auto it = jobs_.find(r.query_value("job").value_or(""));
        if (it == jobs_.end()) return web_page(404, "Unknown subtitle job");
        it->second.paid = true;
        return web_page(200, "Payment complete");
    });
    api("POST", "/api/subtitle-translate", [this](Account& a, const Request& r) {
        const auto body = body_object(r);
        if (!body || !is_text(*body, "jobId") || !is_text(*body, "lang") ||
            !is_text(*body, "source") || !body->contains("lines") ||
            !(*body)["lines"].is_object() || (*body)["lines"].size() > SUBTITLE_BATCH)
            return error("bad_request", 400);
        if (const auto g = check_glossary(*body); g != GlossaryCheck::ok)
            return g == GlossaryCheck::too_large ? error("too_large", 413)
                                                 : error("bad_request", 400);
        const auto it = jobs_.find((*body)["jobId"].get<std::string>());
        if (it == jobs_.end() || it->second.uid != a.uid) return error("job_not_found", 404);
        if (!it->second.paid) return error("payment_required", 402);
        const auto lang = (*body)["lang"].get<std::string>();
        const auto& langs = it->second.languages;
        if (std::find(langs.begin(), langs.end(), lang) == langs.end())
            return error("language_not_paid", 403);
        ojson lines = ojson::object();
        for (const auto& [key, text] : (*body)["lines"].items()) {
            if (!text.is_string()) return error("bad_request", 400);
            if (!omitted_lines_.count(key))
                lines[key] = "[" + lang + "] " + apply_glossary(*body, text.get<std::string>());
        }
        return answer({{"lines", lines}});
    });
}

}  // namespace norvale::standin
