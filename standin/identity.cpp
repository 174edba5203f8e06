#include "standin/identity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "net/https.h"

namespace norvale::standin {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const ACCOUNTS = "/identitytoolkit.googleapis.com/v1/accounts:";
const char* const TOKEN = "/securetoken.googleapis.com/v1/token";

std::string field(const Fields& fields, std::string_view name) {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return {};
}

std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string b64(64, '\0');
    b64.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, sizeof digest)));
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

std::string json_text(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

Fields parse_form(std::string_view text) {
    return net::parse_form(text);
}

std::string random_id(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// ---- identity service ----

IdentityStandin::IdentityStandin(Server& server, std::string api_key)
    : server_(server), api_key_(std::move(api_key)) {
    for (const char* op :
         {"signUp", "signInWithPassword", "sendOobCode", "lookup", "delete", "signInWithIdp"})
        routes_.route(server_, "POST", std::string(ACCOUNTS) + op,
                      [this, op = std::string(op)](const Request& r) { return handle(op, r); });
    routes_.route(server_, "POST", TOKEN, [this](const Request& r) { return handle("token", r); });
}

std::string IdentityStandin::emulator_host() const {
    return "127.0.0.1:" + std::to_string(server_.port());
}

Response IdentityStandin::error(const std::string& message, int status) {
    json body = {
        {"error",
         {{"code", status},
          {"message", message},
          {"errors",
           json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
    return Response::json(status, body.dump());
}

void IdentityStandin::add_account(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    const auto uid = random_id(14);
    accounts_[uid] = {uid, email, password, false};
}

void IdentityStandin::set_open_sign_in(bool open) {
    std::lock_guard lock(mutex_);
    open_sign_in_ = open;
}

void IdentityStandin::disable_account(const std::string& email) {
    std::lock_guard lock(mutex_);
    if (auto* a = by_email(email)) a->disabled = true;
}

bool IdentityStandin::has_account(const std::string& email) const {
    std::lock_guard lock(mutex_);
    for (const auto& [uid, a] : accounts_)
        if (a.email == email) return true;
    return false;
}

void IdentityStandin::set_id_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}

void IdentityStandin::revoke_refresh_tokens() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.clear();
}

std::vector<std::string> IdentityStandin::reset_mails() const {
    std::lock_guard lock(mutex_);
    return reset_mails_;
}

std::optional<IdentityStandin::TokenOwner> IdentityStandin::verify_id_token(
    const std::string& id_token) const {
    std::lock_guard lock(mutex_);
    const auto token = id_tokens_.find(id_token);
    if (token == id_tokens_.end() || Clock::now() >= token->second.expires) return std::nullopt;
    const auto account = accounts_.find(token->second.uid);
    if (account == accounts_.end()) return std::nullopt;
    return TokenOwner{account->second.uid, account->second.email};
}

std::string IdentityStandin::issue_refresh_token(const std::string& email) {
    std::lock_guard lock(mutex_);
    const auto* account = by_email(email);
    if (!account) return {};
    const auto token = "rt-" + random_id(24);
    refresh_tokens_[token] = account->uid;
    return token;
}

void IdentityStandin::script(const std::string& op, Response response, int count) {
    std::lock_guard lock(mutex_);
    scripted_[op] = {std::move(response), {}, count};
}

void IdentityStandin::delay(const std::string& op, std::chrono::milliseconds delay, int count) {
    std::lock_guard lock(mutex_);
    scripted_[op] = {std::nullopt, delay, count};
}

void IdentityStandin::set_google_verifier(
    std::function<std::optional<std::string>(const std::string&)> verify) {
    std::lock_guard lock(mutex_);
    google_verifier_ = std::move(verify);
}

IdentityStandin::Account* IdentityStandin::by_email(const std::string& email) {
    for (auto& [uid, a] : accounts_)
        if (a.email == email) return &a;
    return nullptr;
}

IdentityStandin::Account* IdentityStandin::by_uid(const std::string& uid) {
    const auto it = accounts_.find(uid);
    return it == accounts_.end() ? nullptr : &it->second;
}

IdentityStandin::Account* IdentityStandin::by_id_token(const std::string& token,
                                                       std::string* failure) {
    const auto it = id_tokens_.find(token);
    if (it == id_tokens_.end()) {
        *failure = "INVALID_ID_TOKEN";
        return nullptr;
    }
    if (Clock::now() >= it->second.expires) {
        *failure = "TOKEN_EXPIRED";
        return nullptr;
    }
    auto* account = by_uid(it->second.uid);
    if (!account) *failure = "USER_NOT_FOUND";
    return account;
}

Response IdentityStandin::session_answer(const Account& account, bool token_endpoint) {
    const auto id_token = "id-" + random_id(24);
    const auto refresh_token = "rt-" + random_id(24);
    id_tokens_[id_token] = {account.uid, Clock::now() + lifetime_};
    refresh_tokens_[refresh_token] = account.uid;
    const auto expires = std::to_string(lifetime_.count());
    json body;
    if (token_endpoint) {
        body = {{"access_token", id_token},       {"expires_in", expires}, {"token_type", "Bearer"},
                {"refresh_token", refresh_token}, {"id_token", id_token},  {"user_id", account.uid},
                {"project_id", "norvale-standin"}};
    } else {
        body = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                {"localId", account.uid},
                {"email", account.email},
                {"displayName", ""},
                {"idToken", id_token},
                {"registered", true},
                {"refreshToken", refresh_token},
                {"expiresIn", expires}};
    }
    return Response::json(200, body.dump());
}

Response IdentityStandin::handle(const std::string& op, const Request& request) {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds delay{0};
    if (auto it = scripted_.find(op); it != scripted_.end() && it->second.count > 0) {
        --it->second.count;
        if (it->second.response) return *it->second.response;
        delay = it->second.delay;
    }
    auto response = request.query_value("key") == api_key_
                        ? dispatch(op, request)
                        : error("API key not valid. Please pass a valid API key.");
    response.delay = delay;
    return response;
}

Response IdentityStandin::dispatch(const std::string& op, const Request& request) {
    if (op == "token") {
        const auto form = parse_form(request.body);
        if (field(form, "grant_type") != "refresh_token") return error("INVALID_GRANT_TYPE");
        const auto it = refresh_tokens_.find(field(form, "refresh_token"));
        if (it == refresh_tokens_.end()) return error("INVALID_REFRESH_TOKEN");
        const auto* account = by_uid(it->second);
        if (!account) return error("USER_NOT_FOUND");
        if (account->disabled) return error("USER_DISABLED");
        return session_answer(*account, true);
    }
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception&) {
        return error("INVALID_JSON");
    }
    const auto email = json_text(body, "email");
    if (op == "signUp") {
        if (email.find('@') == std::string::npos) return error("INVALID_EMAIL");
        if (by_email(email)) return error("EMAIL_EXISTS");
        if (json_text(body, "password").size() < 6)
            return error("WEAK_PASSWORD : Password should be at least 6 characters");
        const auto uid = random_id(14);
        accounts_[uid] = {uid, email, json_text(body, "password"), false};
        return session_answer(accounts_[uid], false);
    }
    if (op == "signInWithPassword") {
        auto* account = by_email(email);
        if (!account && open_sign_in_ && !email.empty()) {
            const auto uid = random_id(14);
            accounts_[uid] = {uid, email, json_text(body, "password"), false};
            account = &accounts_[uid];
        }
        if (!account || account->password != json_text(body, "password"))
            return error("INVALID_LOGIN_CREDENTIALS");
        if (account->disabled) return error("USER_DISABLED");
        return session_answer(*account, false);
    }
    if (op == "sendOobCode") {
        if (json_text(body, "requestType") != "PASSWORD_RESET") return error("INVALID_REQ_TYPE");
        if (!by_email(email)) return error("EMAIL_NOT_FOUND");
        reset_mails_.push_back(email);
        return Response::json(
            200, json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}}
                     .dump());
    }
    if (op == "lookup" || op == "delete") {
        std::string failure;
        auto* account = by_id_token(json_text(body, "idToken"), &failure);
        if (!account) return error(failure);
        if (op == "delete") {
            accounts_.erase(account->uid);
            return Response::json(200, R"({"kind":"identitytoolkit#DeleteAccountResponse"})");
        }
        json user = {
            {"localId", account->uid}, {"email", account->email}, {"emailVerified", false}};
        return Response::json(200, json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                                        {"users", json::array({user})}}
                                       .dump());
    }
    if (op == "signInWithIdp") {
        const auto post_body = parse_form(json_text(body, "postBody"));
        std::optional<std::string> google_email;
        if (field(post_body, "providerId") == "google.com" && google_verifier_)
            google_email = google_verifier_(field(post_body, "id_token"));
        if (!google_email)
            return error("INVALID_IDP_RESPONSE : Unable to verify the ID Token signature.");
        auto* account = by_email(*google_email);
        if (!account) {
            const auto uid = random_id(14);
            accounts_[uid] = {uid, *google_email, "", false};
            account = &accounts_[uid];
        }
        if (account->disabled) return error("USER_DISABLED");
        auto answer = session_answer(*account, false);
        auto j = json::parse(answer.body);
        j["kind"] = "identitytoolkit#VerifyAssertionResponse";
        j["providerId"] = "google.com";
        j["federatedId"] = "https://accounts.google.com/" + account->uid;
        j["emailVerified"] = true;
        answer.body = j.dump();
        return answer;
    }
    return error("NOT_FOUND", 404);
}

// ---- Google OAuth ----

GoogleStandin::GoogleStandin(Server& server, std::string client_id, std::string client_secret)
    : server_(server), client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
    routes_.route(server_, "GET", "/o/oauth2/v2/auth",
                  [this](const Request& r) { return authorize(r); });
    routes_.route(server_, "POST", "/token", [this](const Request& r) { return token(r); });
}

std::string GoogleStandin::base_url() const {
    return server_.http_url();
}

void GoogleStandin::set_outcome(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
}

void GoogleStandin::set_account_email(const std::string& email) {
    std::lock_guard lock(mutex_);
    email_ = email;
}

std::optional<std::string> GoogleStandin::verify_id_token(const std::string& id_token) const {
    std::lock_guard lock(mutex_);
    const auto it = id_tokens_.find(id_token);
    if (it == id_tokens_.end()) return std::nullopt;
    return it->second;
}

void GoogleStandin::script_token(Response response) {
    std::lock_guard lock(mutex_);
    scripted_token_ = std::move(response);
}

Response GoogleStandin::authorize(const Request& request) {
    std::lock_guard lock(mutex_);
    const auto redirect = request.query_value("redirect_uri").value_or("");
    if (request.query_value("client_id") != client_id_ ||
        redirect.rfind("http://127.0.0.1:", 0) != 0 ||
        request.query_value("response_type") != "code" ||
        request.query_value("code_challenge_method") != "S256") {
        Response bad;
        bad.status = 400;
        bad.body = "Error 400: invalid_request";
        bad.content_type = "text/html; charset=utf-8";
        return bad;
    }
    const auto state = request.query_value("state").value_or("");
    std::string query;
    switch (outcome_) {
        case Outcome::code:
        case Outcome::wrong_state:
        case Outcome::no_state: {
            const auto code = "4/" + random_id(20);
            codes_[code] = {request.query_value("code_challenge").value_or(""), redirect};
            query = "code=" + code + "&scope=email+openid+profile";
            if (outcome_ == Outcome::code) query = "state=" + state + "&" + query;
            if (outcome_ == Outcome::wrong_state) query = "state=not-" + state + "&" + query;
            break;
        }
        case Outcome::access_denied:
            query = "error=access_denied&state=" + state;
            break;
    }
    Response r;
    r.status = 302;
    r.content_type = "text/html; charset=utf-8";
    r.headers.emplace_back("Location", redirect + "?" + query);
    return r;
}

Response GoogleStandin::token(const Request& request) {
    std::lock_guard lock(mutex_);
    if (scripted_token_) return *std::exchange(scripted_token_, std::nullopt);
    const auto form = parse_form(request.body);
    auto fail = [](int status, const char* error, const char* description) {
        return Response::json(status,
                              json{{"error", error}, {"error_description", description}}.dump());
    };
    if (field(form, "client_id") != client_id_ || field(form, "client_secret") != client_secret_)
        return fail(401, "invalid_client", "Unauthorized");
    if (field(form, "grant_type") != "authorization_code")
        return fail(400, "unsupported_grant_type", "Invalid grant_type");
    const auto it = codes_.find(field(form, "code"));
    if (it == codes_.end()) return fail(400, "invalid_grant", "Bad Request");
    const auto grant = it->second;
    codes_.erase(it);  // one use only
    if (field(form, "redirect_uri") != grant.redirect_uri)
        return fail(400, "redirect_uri_mismatch", "Bad Request");
    if (s256(field(form, "code_verifier")) != grant.challenge)
        return fail(400, "invalid_grant", "Invalid code verifier.");
    const auto id_token = "gid-" + random_id(24);
    id_tokens_[id_token] = email_;
    return Response::json(200, json{{"access_token", "ya29." + random_id(16)},
                                    {"expires_in", 3599},
                                    {"scope", "openid email profile"},
                                    {"token_type", "Bearer"},
                                    {"id_token", id_token}}
                                   .dump());
}

}  // namespace norvale::standin
