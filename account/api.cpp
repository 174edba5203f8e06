#include "account/api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <future>
#include <mutex>
#include <random>

#include "app/config.h"
#include "app/utf8.h"
#include "net/https.h"

namespace norvale {
namespace {

using nlohmann::json;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The answer's `error` member as text; the status number when there is none,
// or when it is empty (a failure must still say which).
std::string error_code(long status, const json& body) {
    const auto it = body.find("error");
    if (it == body.end() || it->is_null()) return std::to_string(status);
    auto code = it->is_string() ? it->get<std::string>() : it->dump();
    return code.empty() ? std::to_string(status) : code;
}

// 128 random bits in hex: unique per report.
std::string random_key() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key;
    for (int part = 0; part < 2; ++part) {
        auto v = rng();
        for (int i = 0; i < 16; ++i, v >>= 4) key.push_back(HEX[v & 15]);
    }
    return key;
}

std::string url_of(const json& answer) {
    const auto it = answer.find("url");
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw ApiError(ApiFailure::missing_url);
    return it->get<std::string>();
}

// Version tuple: the parts of the text between "." made of the digits 0-9
// alone, each a whole number of any size (kept as digits without leading zeros).
std::vector<std::string> version_tuple(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        const bool digits =
            !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
            out.push_back(std::move(part));
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool number_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

const char* kind_name(ApiFailure kind) {
    switch (kind) {
        case ApiFailure::service:
            return "service";
        case ApiFailure::connection:
            return "connection";
        case ApiFailure::not_configured:
            return "not configured";
        case ApiFailure::insecure_url:
            return "insecure URL";
        case ApiFailure::missing_url:
            return "no url in the answer";
        case ApiFailure::missing_key:
            return "no key in the answer";
    }
    return "unknown";
}

}  // namespace

ApiError::ApiError(ApiFailure kind, std::string code, bool certificate_refused)
    : std::runtime_error(std::string("backend failure (") + kind_name(kind) + ")" +
                         (code.empty() ? "" : ": " + code)),
      kind_(kind),
      code_(std::move(code)),
      certificate_refused_(certificate_refused) {}

const std::map<std::string_view, std::string_view>& API_ERROR_MESSAGES() {
    static const std::map<std::string_view, std::string_view> table{
        {"invalid_token", "로그인이 만료되었습니다. 다시 로그인하세요."},
        {"missing_token", "로그인이 필요합니다."},
        {"rate_limited", "요청이 너무 많습니다. 잠시 후 다시 시도하세요."},
        {"stt_not_configured", "음성인식 서비스가 아직 준비되지 않았습니다."},
        {"quota_exceeded", "사용 가능한 시간을 모두 사용했습니다. 구독 후 이용해 주세요."},
        {"already_subscribed", "이미 구독 중입니다."},
        {"billing_not_configured", "결제 기능이 아직 준비되지 않았습니다."},
        {"billing_provider_error", "결제 서버 오류입니다. 잠시 후 다시 시도하세요."},
        {"no_customer", "구독 정보가 없습니다."},
        {"stt_provider_error", "음성인식 서버 오류입니다."},
        {"translate_provider_error", "번역 서버 오류입니다."},
    };
    return table;
}

bool insecure_server_url(const std::string& base_url) {
    std::string lower(base_url.size(), '\0');
    std::transform(base_url.begin(), base_url.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.starts_with("http://")) return false;
    const auto rest = std::string_view(lower).substr(7);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    const bool v4_loopback =
        host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
    return !(v4_loopback || host == "[::1]" || host == "localhost");
}

std::string SERVER_URL() {
    return deployment_value("SERVER_URL");
}

json parse_api_answer(long status, const std::string& body) {
    json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) parsed = json::object();  // not JSON, or not an object
    if (status != 200) throw ApiError(ApiFailure::service, error_code(status, parsed));
    return parsed;
}

// Callers waiting for a refresh another call started share its outcome.
struct ApiClient::State {
    std::mutex mutex;  // guards user and pending
    User user;
    std::shared_future<User> pending;
    net::HttpSession http;
};

ApiClient::ApiClient(User user, std::string base_url)
    : state_(std::make_unique<State>()), base_(without_trailing_slashes(std::move(base_url))) {
    state_->user = std::move(user);
}

ApiClient::~ApiClient() = default;

User ApiClient::user() const {
    std::lock_guard lock(state_->mutex);
    return state_->user;
}

std::string ApiClient::bearer() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (now_seconds() < s.user.expires_at) return s.user.id_token;
    if (s.pending.valid()) {
        auto shared = s.pending;
        lock.unlock();
        return shared.get().id_token;  // rethrows that refresh's failure
    }
    std::promise<User> done;
    s.pending = done.get_future().share();
    const auto token = s.user.refresh_token;
    lock.unlock();
    try {
        auto fresh = refresh(token);  // also rewrites the saved sign-in
        lock.lock();
        s.user = fresh;
        s.pending = {};
        done.set_value(fresh);
        return fresh.id_token;
    } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        s.pending = {};  // the next call tries again
        done.set_exception(std::current_exception());
        throw;
    }
}

json ApiClient::call(const std::string& method, const std::string& path,
                     const std::optional<json>& body, std::chrono::milliseconds timeout) {
    return send(method, path, body, timeout, {});
}

json ApiClient::send(const std::string& method, const std::string& path,
                     const std::optional<json>& body, std::chrono::milliseconds timeout,
                     std::vector<std::pair<std::string, std::string>> extra_headers) {
    if (base_.empty()) throw ApiError(ApiFailure::not_configured, "SERVER_URL");
    if (insecure_server_url(base_)) throw ApiError(ApiFailure::insecure_url, base_);
    net::HttpRequest request;
    request.method = method;
    request.url = base_ + path;
    request.headers = {{"Authorization", "Bearer " + bearer()}};
    for (auto& h : extra_headers) request.headers.push_back(std::move(h));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (method == "POST") {
        request.headers.emplace_back("Content-Type", "");  // an empty body has no form type
    }
    request.timeout = timeout;
    net::HttpResponse response;
    try {
        response = state_->http.perform(request);
    } catch (const net::HttpError& e) {
        throw ApiError(ApiFailure::connection, e.what(), e.certificate_refused());
    }
    return parse_api_answer(response.status, response.body);
}

json ApiClient::me() {
    return call("GET", "/api/me");
}

json ApiClient::stt_token() {
    return call("POST", "/api/stt-token");
}

std::string ApiClient::checkout_url() {
    return url_of(call("POST", "/api/checkout"));
}

std::string ApiClient::portal_url() {
    return url_of(call("POST", "/api/portal"));
}

std::string new_idempotency_key() {
    return random_key();
}

json ApiClient::heartbeat(double seconds, const std::string& key) {
    const double whole = std::isfinite(seconds) ? std::trunc(seconds) : 0.0;
    return send("POST", "/api/heartbeat", json{{"seconds", static_cast<long long>(whole)}},
                std::chrono::seconds(30), {{"Idempotency-Key", key.empty() ? random_key() : key}});
}

std::string ApiClient::translate(const std::string& text, const std::string& source,
                                 const std::string& target,
                                 const std::vector<TranslationPair>& history,
                                 const TermRules& glossary) {
    json pairs = json::array();
    for (const auto& [said, translated] : history) pairs.push_back(json::array({said, translated}));
    json body{{"text", text}, {"source", source}, {"target", target}, {"history", pairs}};
    if (!glossary.empty()) body["glossary"] = rules_json(glossary);
    const auto answer = call("POST", "/api/translate", body);
    const auto it = answer.find("translation");
    if (it == answer.end() || !it->is_string()) return {};
    return std::string(trim_space(it->get_ref<const std::string&>()));
}

bool version_newer(const std::string& latest, const std::string& current) {
    const auto a = version_tuple(current);
    const auto b = version_tuple(latest);
    // Element by element; when one is a prefix of the other, the shorter is smaller.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), number_less);
}

std::optional<UpdateInfo> check_update(const std::string& current_version,
                                       const std::string& base_url) {
    try {
        const auto base = without_trailing_slashes(base_url);
        if (base.empty()) return std::nullopt;
        const auto response = net::get(base + "/api/version", {}, {}, std::chrono::seconds(8));
        return read_update_answer(response.body, current_version);
    } catch (...) {
        return std::nullopt;  // best effort: never fails
    }
}

std::optional<UpdateInfo> read_update_answer(const std::string& body,
                                             const std::string& current_version) {
    try {
        const auto answer = json::parse(body);
        if (!answer.is_object()) return std::nullopt;
        const auto version = answer.value("version", std::string());
        if (version.empty() || !version_newer(version, current_version)) return std::nullopt;
        std::string url;
        if (const auto downloads = answer.find("downloads"); downloads != answer.end())
            url = downloads->value("page", std::string());
        return UpdateInfo{version, url};
    } catch (...) {
        return std::nullopt;  // best effort: never fails
    }
}

}  // namespace norvale
