#include "account/google_signin.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "app/browser.h"
#include "app/config.h"
#include "net/https.h"
#include "net/loopback_server.h"

namespace norvale {
namespace {

using nlohmann::json;

std::string base64url(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string random_token(size_t bytes) {
    std::string buf(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
        throw AuthError(AuthFailure::no_random);
    return base64url(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

// One attempt's wake-up event, cancel flag and result slot.
struct Attempt {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    bool cancelled = false;
    std::optional<std::string> code;
    std::string error;

    void wake() {
        std::lock_guard lock(mutex);
        woken = true;
        cv.notify_all();
    }
};

std::mutex registry_mutex;
std::shared_ptr<Attempt> registry;  // the latest attempt; never emptied when one ends

// The first non-empty value of `name` in the query of `target`.
std::optional<std::string> query_value(const std::string& target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    for (auto& [key, value] : net::parse_form(std::string_view(target).substr(q + 1)))
        if (key == name && !value.empty()) return std::move(value);
    return std::nullopt;
}

std::string reply_page(bool ok) {
    const std::string message = ok ? "로그인 완료 — Norvale 으로 돌아가세요." : "로그인 실패";
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Norvale</title></head>"
           "<body style=\"font-family:sans-serif;text-align:center;padding-top:80px\">"
           "<h2>" +
           message +
           "</h2><p>이 창은 닫아도 됩니다.</p>"
           "<script>setTimeout(function(){window.close();},1500);</script></body></html>";
}

std::string base_or(const char* fallback) {
    const char* v = std::getenv("GOOGLE_OAUTH_BASE_URL");
    std::string base = (v && *v) ? v : fallback;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The first `n` code points of UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return text.substr(0, i);
}

std::string exchange_code(const GoogleClient& client, const std::string& code,
                          const std::string& verifier, const std::string& redirect_uri) {
    net::HttpResponse response;
    try {
        response = net::post_form(google_token_endpoint(),
                                  {{"client_id", client.client_id},
                                   {"client_secret", client.client_secret},
                                   {"code", code},
                                   {"code_verifier", verifier},
                                   {"grant_type", "authorization_code"},
                                   {"redirect_uri", redirect_uri}},
                                  {}, std::chrono::seconds(15));
    } catch (const net::HttpError& e) {
        throw AuthError(AuthFailure::network, e.what(), e.certificate_refused());
    }
    return google_id_token_of(response.status, response.body);
}

}  // namespace

std::string google_id_token_of(long status, const std::string& text) {
    const auto body = json::parse(text);  // not JSON: the reader's error passes through
    if (status != 200) {
        std::string detail;
        if (const auto d = body.is_object() ? body.find("error_description") : body.end();
            body.is_object() && d != body.end() && d->is_string())
            detail = d->get<std::string>();
        if (detail.empty()) detail = first_chars(text, 120);
        throw AuthError(AuthFailure::google_exchange, detail);
    }
    const auto token = body.is_object() ? body.find("id_token") : body.end();
    if (!body.is_object() || token == body.end() || !token->is_string())
        throw AuthError(AuthFailure::google_exchange, "id_token");
    return token->get<std::string>();
}

RedirectAnswer read_redirect(const std::string& target, const std::string& state) {
    const auto got_state = query_value(target, "state");
    const bool ours = target.substr(0, target.find('?')) == "/" && got_state == state;
    if (auto code = query_value(target, "code"); ours && code) return {std::move(code), {}, true};
    return {std::nullopt, query_value(target, "error").value_or("invalid_response"), ours};
}

GoogleClient google_client() {
    return {deployment_value("GOOGLE_OAUTH_CLIENT_ID"),
            deployment_value("GOOGLE_OAUTH_CLIENT_SECRET")};
}

std::string google_auth_endpoint() {
    return base_or("https://accounts.google.com") + "/o/oauth2/v2/auth";
}

std::string google_token_endpoint() {
    return base_or("https://oauth2.googleapis.com") + "/token";
}

std::string make_code_verifier() {
    return random_token(48);
}

std::string make_state() {
    return random_token(16);
}

std::string code_challenge_of(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

User google_sign_in(std::chrono::milliseconds timeout,
                    const std::function<void(const std::string&)>& on_url) {
    const auto client = google_client();
    if (client.client_id.empty()) throw AuthError(AuthFailure::google_not_configured);
    const auto verifier = make_code_verifier();
    const auto challenge = code_challenge_of(verifier);
    const auto state = make_state();

    auto attempt = std::make_shared<Attempt>();
    {
        std::lock_guard lock(registry_mutex);
        registry = attempt;
    }

    net::LoopbackHttpServer server([attempt, state](const net::LoopbackRequest& req) {
        if (req.method != "GET")
            return net::LoopbackReply{501, "text/plain; charset=utf-8", "Not Implemented"};
        auto answer = read_redirect(req.target, state);
        // A request without the attempt's state cannot come from Google's
        // redirect: it is answered and the wait goes on, so a local program
        // probing the port can neither end nor spoil the sign-in.
        if (!answer.ours)
            return net::LoopbackReply{200, "text/html; charset=utf-8", reply_page(false)};
        const bool ok = answer.code.has_value();
        {
            std::lock_guard lock(attempt->mutex);
            if (ok)
                attempt->code = std::move(answer.code);
            else if (!attempt->code)  // a later request leaves a received code in place
                attempt->error = std::move(answer.error);
        }
        attempt->wake();
        return net::LoopbackReply{200, "text/html; charset=utf-8", reply_page(ok)};
    });
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(server.port());

    std::optional<std::string> code;
    std::string error;
    {
        const std::string url = google_auth_endpoint() + "?" +
                                net::url_encode({{"client_id", client.client_id},
                                                 {"redirect_uri", redirect_uri},
                                                 {"response_type", "code"},
                                                 {"scope", "openid email profile"},
                                                 {"code_challenge", challenge},
                                                 {"code_challenge_method", "S256"},
                                                 {"state", state},
                                                 {"prompt", "select_account"}});
        if (on_url) on_url(url);
        open_in_browser(url);

        std::unique_lock lock(attempt->mutex);
        const bool woken = attempt->cv.wait_for(lock, timeout, [&] { return attempt->woken; });
        const bool cancelled = attempt->cancelled;
        lock.unlock();
        server.shutdown();
        if (!woken) throw AuthError(AuthFailure::google_timeout);
        if (cancelled) throw AuthError(AuthFailure::cancelled);
        lock.lock();
        code = attempt->code;
        error = attempt->error;
    }
    if (!code) throw AuthError(AuthFailure::google_refused, error);

    const auto google_id_token = exchange_code(client, *code, verifier, redirect_uri);
    auto user =
        user_from(post("/v1/accounts:signInWithIdp",
                       {{"postBody", "id_token=" + google_id_token + "&providerId=google.com"},
                        {"requestUri", "http://localhost"},
                        {"returnSecureToken", true}}));
    user.save();
    return user;
}

void cancel_google_sign_in() {
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(registry_mutex);
        attempt = registry;
    }
    if (!attempt) return;
    {
        std::lock_guard lock(attempt->mutex);
        attempt->cancelled = true;
        attempt->woken = true;
    }
    attempt->cv.notify_all();
}

}  // namespace norvale
