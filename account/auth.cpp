#include "account/auth.h"

#include <charconv>
#include <mutex>

#include "account/firebase_config.h"
#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "net/https.h"

namespace norvale {
namespace {

using nlohmann::json;

std::string api_key() {
    auto key = FIREBASE().apiKey;
    if (key.empty()) throw AuthError(AuthFailure::not_configured, "FIREBASE_API_KEY");
    return key;
}

const char* kind_name(AuthFailure kind) {
    switch (kind) {
        case AuthFailure::service:
            return "service";
        case AuthFailure::network:
            return "network";
        case AuthFailure::not_configured:
            return "not configured";
        case AuthFailure::incomplete_answer:
            return "incomplete answer";
        case AuthFailure::no_random:
            return "no random";
        case AuthFailure::google_not_configured:
            return "Google not configured";
        case AuthFailure::google_refused:
            return "Google refused";
        case AuthFailure::google_exchange:
            return "Google exchange";
        case AuthFailure::google_timeout:
            return "Google time-out";
        case AuthFailure::cancelled:
            return "cancelled";
    }
    return "unknown";
}

// The `message` of the answer's `error` object, or "UNKNOWN".
std::string error_code(const json& body) {
    if (body.is_object()) {
        const auto err = body.find("error");
        if (err != body.end() && err->is_object()) {
            const auto msg = err->find("message");
            if (msg != err->end() && msg->is_string()) return msg->get<std::string>();
        }
    }
    return "UNKNOWN";
}

// "CODE : explanation" and "CODE:detail" both give CODE.
std::string cut_code(std::string code) {
    code = code.substr(0, code.find(' '));
    return code.substr(0, code.find(':'));
}

net::HttpResponse send(const net::HttpRequest& request) {
    try {
        return net::perform(request);
    } catch (const net::HttpError& e) {
        throw AuthError(AuthFailure::network, e.what(), e.certificate_refused());
    }
}

// Present and neither empty nor zero.
const json* first_usable(const json& answer, std::initializer_list<const char*> names) {
    if (!answer.is_object()) return nullptr;
    for (const char* name : names) {
        const auto it = answer.find(name);
        if (it == answer.end() || it->is_null()) continue;
        if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
        if (it->is_number() && it->get<double>() == 0) continue;
        if (it->is_boolean() && !it->get<bool>()) continue;
        return &*it;
    }
    return nullptr;
}

std::string text_of(const json* v) {
    if (!v) return {};
    return v->is_string() ? v->get<std::string>() : v->dump();
}

// Whole seconds, as decimal text or a JSON number; 3600 when unusable.
long long lifetime_of(const json& answer) {
    const json* v = first_usable(answer, {"expiresIn", "expires_in"});
    if (v && v->is_number()) return static_cast<long long>(v->get<double>());
    if (v && v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        long long n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size()) return n;
    }
    return 3600;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::mutex save_mutex;  // one whole file and one stored token per save

}  // namespace

AuthError::AuthError(AuthFailure kind, std::string code, bool certificate_refused)
    : std::runtime_error(std::string("identity failure (") + kind_name(kind) + ")" +
                         (code.empty() ? "" : ": " + code)),
      kind_(kind),
      code_(std::move(code)),
      certificate_refused_(certificate_refused) {}

const std::map<std::string_view, std::string_view>& ERROR_MESSAGES() {
    static const std::map<std::string_view, std::string_view> table{
        {"EMAIL_NOT_FOUND", "등록되지 않은 이메일입니다."},
        {"INVALID_PASSWORD", "비밀번호가 올바르지 않습니다."},
        {"INVALID_LOGIN_CREDENTIALS", "이메일 또는 비밀번호가 올바르지 않습니다."},
        {"INVALID_EMAIL", "이메일 형식이 올바르지 않습니다."},
        {"EMAIL_EXISTS", "이미 가입된 이메일입니다."},
        {"WEAK_PASSWORD", "비밀번호는 6자 이상이어야 합니다."},
        {"USER_DISABLED", "비활성화된 계정입니다."},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "시도가 너무 많습니다. 잠시 후 다시 시도하세요."},
        {"OPERATION_NOT_ALLOWED",
         "이메일/비밀번호 로그인이 Firebase 콘솔에서 비활성화되어 있습니다."},
        {"TOKEN_EXPIRED", "세션이 만료되었습니다. 다시 로그인하세요."},
        {"INVALID_REFRESH_TOKEN", "세션이 만료되었습니다. 다시 로그인하세요."},
    };
    return table;
}

std::filesystem::path AUTH_PATH() {
    return app_dir() / "auth.json";
}

json post(const std::string& path, const json& payload, std::chrono::milliseconds timeout) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = identity_toolkit_base() + path;
    request.query = {{"key", api_key()}};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = payload.dump();
    request.timeout = timeout;
    const auto response = send(request);
    return read_identity_answer(response.status, response.body);
}

json read_identity_answer(long status, const std::string& body, bool cut_detail) {
    auto answer = json::parse(body);  // not JSON: the reader's own error passes through
    if (status != 200) {
        const auto code = error_code(answer);
        throw AuthError(AuthFailure::service, cut_detail ? cut_code(code) : code);
    }
    return answer;
}

User user_from_refresh(json answer, const json& lookup) {
    std::string email;
    if (const auto users = lookup.is_object() ? lookup.find("users") : lookup.end();
        users != lookup.end() && users->is_array() && !users->empty() && (*users)[0].is_object()) {
        const auto& first = (*users)[0];
        if (const auto e = first.find("email"); e != first.end() && e->is_string())
            email = e->get<std::string>();
    }
    // An answer that is no object holds no user; user_from says so.
    if (!answer.is_object()) answer = json::object();
    answer["email"] = email;
    return user_from(answer);
}

User user_from(const json& answer) {
    User user;
    user.uid = text_of(first_usable(answer, {"localId", "user_id"}));
    user.email = text_of(first_usable(answer, {"email"}));
    user.id_token = text_of(first_usable(answer, {"idToken", "id_token"}));
    user.refresh_token = text_of(first_usable(answer, {"refreshToken", "refresh_token"}));
    // The service always sends these; a user without them could never call the backend.
    if (user.uid.empty() || user.id_token.empty() || user.refresh_token.empty())
        throw AuthError(AuthFailure::incomplete_answer, "INVALID_RESPONSE");
    user.expires_at = now_seconds() + static_cast<double>(lifetime_of(answer)) - 60.0;
    return user;
}

std::string auth_json_text(const User& user) {
    auto str = [](const std::string& s) { return json(s).dump(-1, ' ', true); };
    return "{\"uid\": " + str(user.uid) + ", \"email\": " + str(user.email) +
           ", \"refresh_token\": \"\"}";
}

void User::save() const {
    std::lock_guard lock(save_mutex);
    credential_store()->set(REFRESH_TOKEN_ENTRY, refresh_token);
    write_file_atomic(AUTH_PATH(), auth_json_text(*this));
}

namespace {

User password_call(const std::string& path, const std::string& email, const std::string& password) {
    auto user = user_from(
        post(path, {{"email", email}, {"password", password}, {"returnSecureToken", true}}));
    user.save();
    return user;
}

}  // namespace

User sign_in(const std::string& email, const std::string& password) {
    return password_call("/v1/accounts:signInWithPassword", email, password);
}

User sign_up(const std::string& email, const std::string& password) {
    return password_call("/v1/accounts:signUp", email, password);
}

void send_password_reset(const std::string& email) {
    post("/v1/accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}});
}

User refresh(const std::string& refresh_token) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = secure_token_url();
    request.query = {{"key", api_key()}};
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body =
        net::url_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
    request.timeout = std::chrono::seconds(15);
    const auto response = send(request);
    auto answer = read_identity_answer(response.status, response.body, false);

    const auto lookup =
        post("/v1/accounts:lookup", {{"idToken", text_of(first_usable(answer, {"id_token"}))}});
    auto user = user_from_refresh(std::move(answer), lookup);
    user.save();
    return user;
}

std::optional<User> try_auto_login() {
    try {
        const auto text = read_file(AUTH_PATH());
        if (!text) return std::nullopt;
        const auto saved = json::parse(*text);
        std::string token;
        if (const auto it = saved.find("refresh_token"); it != saved.end() && it->is_string())
            token = it->get<std::string>();
        if (token.empty()) token = credential_store()->get(REFRESH_TOKEN_ENTRY).value_or("");
        if (token.empty()) return std::nullopt;
        return refresh(token);
    } catch (...) {
        return std::nullopt;  // the file and the stored token stay for the next start
    }
}

void sign_out() {
    std::lock_guard lock(save_mutex);
    std::error_code ec;
    std::filesystem::remove(AUTH_PATH(), ec);
    credential_store()->set(REFRESH_TOKEN_ENTRY, "");
}

void delete_account(const std::string& id_token) {
    post("/v1/accounts:delete", {{"idToken", id_token}});
    sign_out();
}

}  // namespace norvale
