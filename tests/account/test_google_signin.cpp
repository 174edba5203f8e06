// Google sign-in against the Google and identity stand-ins; the test plays the
// browser by following the authorization redirect itself.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/failure_text.h"
#include "account/google_signin.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "net/https.h"
#include "standin/identity.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct BrowserVisit {
    net::HttpResponse authorization;  // the 302 of the authorization endpoint
    net::HttpResponse page;           // what the loopback redirect answered
    std::string redirect_uri;
};

class GoogleSignInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_credential_store(make_memory_store());
        identity.set_google_verifier(
            [this](const std::string& t) { return google.verify_id_token(t); });
    }

    // The browser: opens the URL, follows the one redirect, keeps what it saw.
    std::function<void(const std::string&)> browser(std::promise<BrowserVisit>& visit,
                                                    std::string rewrite_query = {}) {
        return [&visit, rewrite_query](const std::string& url) {
            std::thread([&visit, url, rewrite_query] {
                BrowserVisit v;
                try {
                    v.authorization = net::get(url);
                    auto location = v.authorization.headers["location"];
                    v.redirect_uri = location.substr(0, location.find('?'));
                    if (!rewrite_query.empty()) location = v.redirect_uri + "?" + rewrite_query;
                    v.page = net::get(location);
                    visit.set_value(v);
                } catch (...) {
                    visit.set_exception(std::current_exception());
                }
            }).detach();
        };
    }

    std::vector<standin::Request> google_calls(const std::string& path) const {
        std::vector<standin::Request> out;
        for (auto& r : google_server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    standin::Server identity_server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{identity_server};
    standin::Server google_server{standin::Server::Mode::tls};
    standin::GoogleStandin google{google_server};
    test::ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    test::ScopedEnv key{"FIREBASE_API_KEY", identity.api_key().c_str()};
    test::ScopedEnv base{"GOOGLE_OAUTH_BASE_URL", google.base_url().c_str()};
    test::ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", google.client_id().c_str()};
    test::ScopedEnv secret{"GOOGLE_OAUTH_CLIENT_SECRET", "test-client-secret"};
};

TEST_F(GoogleSignInTest, RedirectWithCodeSignsInAndSaves) {
    google.set_account_email("lee@example.com");
    std::promise<BrowserVisit> visit;
    const auto user = google_sign_in(10s, browser(visit));
    const auto seen = visit.get_future().get();

    EXPECT_EQ(user.email, "lee@example.com");
    EXPECT_EQ(seen.page.status, 200);
    EXPECT_EQ(seen.page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(seen.page.body.find("로그인 완료 — Norvale 으로 돌아가세요."), std::string::npos);
    EXPECT_NE(seen.page.body.find("<title>Norvale</title>"), std::string::npos);

    const auto auth = google_calls("/o/oauth2/v2/auth");
    ASSERT_EQ(auth.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : auth[0].query) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type",
                                               "scope", "code_challenge", "code_challenge_method",
                                               "state", "prompt"}));
    EXPECT_NE(auth[0].target.find("scope=openid+email+profile"), std::string::npos);
    EXPECT_NE(auth[0].target.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    EXPECT_EQ(auth[0].query_value("redirect_uri"), seen.redirect_uri);
    EXPECT_EQ(auth[0].query_value("prompt"), "select_account");

    const auto token = google_calls("/token");
    ASSERT_EQ(token.size(), 1u);
    const auto form = standin::parse_form(token[0].body);
    EXPECT_NE(std::find(form.begin(), form.end(),
                        std::pair<std::string, std::string>("redirect_uri", seen.redirect_uri)),
              form.end());

    std::string post_body;
    for (const auto& r : identity_server.requests())
        if (r.path.ends_with(":signInWithIdp")) post_body = json::parse(r.body)["postBody"];
    EXPECT_TRUE(post_body.starts_with("id_token=gid-")) << post_body;
    EXPECT_TRUE(post_body.ends_with("&providerId=google.com")) << post_body;
    EXPECT_EQ(json::parse(*read_file(AUTH_PATH()))["email"], "lee@example.com");
}

TEST_F(GoogleSignInTest, ARefusalCarryingTheStateEndsTheWaitWithGooglesError) {
    google.set_outcome(standin::GoogleStandin::Outcome::access_denied);
    std::promise<BrowserVisit> visit;
    try {
        google_sign_in(10s, browser(visit));
        ADD_FAILURE() << "signed in";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::google_refused);
        EXPECT_EQ(failure_text(e), "Google 로그인 취소/실패: access_denied");
    }
    EXPECT_NE(visit.get_future().get().page.body.find("로그인 실패"), std::string::npos);
    EXPECT_TRUE(google_calls("/token").empty());
}

// Another local program reaches the loopback port before the browser does:
// whatever it sends is answered or dropped, and the wait goes on.
TEST_F(GoogleSignInTest, ForgedOrGarbageRequestsAreIgnoredAndTheRealRedirectSignsIn) {
    std::promise<void> done_probing, go;
    std::vector<std::string> pages;
    std::unique_ptr<test::RawClient> unfinished;
    auto user = std::async(std::launch::async, [&] {
        return google_sign_in(20s, [&](const std::string& url) {
            std::thread([&, url] {
                try {
                    // Learn the redirect with its code as the browser would, but hold it back.
                    const auto location = net::get(url).headers.at("location");
                    const auto base = location.substr(0, location.find('?'));
                    const auto query = location.substr(location.find('?') + 1);
                    auto state = std::string(query.substr(query.find("state=") + 6));
                    state = state.substr(0, state.find('&'));

                    // A request that never finishes stays open all along.
                    const int port = std::stoi(base.substr(base.rfind(':') + 1));
                    unfinished = std::make_unique<test::RawClient>(port);
                    unfinished->send("GET /?state=" + state + "&code=x HTTP/1.1\r\nHost: 127");
                    for (const std::string& forged : std::vector<std::string>{
                             "/?code=4/forged", "/?state=not-" + state + "&code=4/forged",
                             "/favicon.ico?" + query, "/?error=access_denied",
                             "/?state=" + state.substr(1) + "&code=4/forged"})
                        pages.push_back(net::get(base + forged).body);
                    for (const std::string& garbage : std::vector<std::string>{
                             std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
                             std::string("GET /?") + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
                             std::string("NOT HTTP AT ALL\r\n\r\n"), std::string()}) {
                        test::RawClient raw(port);
                        raw.send(garbage);
                        raw.finish();
                        raw.read_all(2s);
                    }
                    done_probing.set_value();
                    go.get_future().wait();
                    net::get(location);  // the browser arrives at last
                } catch (...) {
                    done_probing.set_exception(std::current_exception());
                }
            }).detach();
        });
    });
    done_probing.get_future().get();
    EXPECT_EQ(user.wait_for(300ms), std::future_status::timeout) << "a probe ended the wait";
    go.set_value();
    EXPECT_EQ(user.get().email, "google.user@example.com");
    ASSERT_EQ(pages.size(), 5u);
    for (const auto& page : pages) EXPECT_NE(page.find("로그인 실패"), std::string::npos);
    EXPECT_EQ(google_calls("/token").size(), 1u);
    // The unfinished request got no answer and was dropped with the server.
    ASSERT_TRUE(unfinished && unfinished->connected());
    EXPECT_EQ(unfinished->read_all(5s), "");
    EXPECT_TRUE(unfinished->closed());
}

TEST_F(GoogleSignInTest, TimeOutAndCancelCloseThePort) {
    std::string redirect;
    auto remember = [&](const std::string& url) {
        const auto r = net::get(url);
        redirect = r.headers.at("location");
    };
    try {
        google_sign_in(300ms, remember);
        ADD_FAILURE() << "signed in";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::google_timeout) << e.what();
    }
    EXPECT_THROW(net::get(redirect, {}, {}, 2s), net::HttpError);  // nobody listens any more

    std::promise<void> url_seen;
    auto result = std::async(std::launch::async, [&] {
        google_sign_in(60s, [&](const std::string& url) {
            remember(url);
            url_seen.set_value();
        });
    });
    url_seen.get_future().wait();
    cancel_google_sign_in();
    try {
        result.get();
        ADD_FAILURE() << "signed in";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::cancelled) << e.what();
    }
    EXPECT_THROW(net::get(redirect, {}, {}, 2s), net::HttpError);
}

TEST_F(GoogleSignInTest, OnlyAGetEndsTheWait) {
    std::promise<std::string> posted;
    auto user = std::async(std::launch::async, [&] {
        return google_sign_in(10s, [&](const std::string& url) {
            std::thread([&, url] {
                const auto location = net::get(url).headers.at("location");
                const auto refused = net::post_form(location, {{"a", "b"}});
                posted.set_value(std::to_string(refused.status));
                net::get(location);
            }).detach();
        });
    });
    EXPECT_EQ(posted.get_future().get(), "501");
    EXPECT_EQ(user.get().email, "google.user@example.com");
}

TEST_F(GoogleSignInTest, TokenEndpointRefusals) {
    struct Case {
        standin::Response answer;
        std::string detail;
    };
    const std::string long_body =
        "{\"error\": \"invalid_grant\", \"note\": \"" + std::string(200, 'x') + "\"}";
    const Case cases[] = {
        {standin::Response::json(
             400, R"({"error":"invalid_grant","error_description":"Malformed auth code."})"),
         "Malformed auth code."},
        {standin::Response::json(400, long_body), long_body.substr(0, 120)},
    };
    for (const auto& c : cases) {
        google.script_token(c.answer);
        std::promise<BrowserVisit> visit;
        try {
            google_sign_in(10s, browser(visit));
            ADD_FAILURE() << "signed in";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.kind(), AuthFailure::google_exchange);
            EXPECT_EQ(failure_text(e), "Google 토큰 교환 실패: " + c.detail);
        }
        // The browser's thread holds this round's promise until its page has
        // come: the next round's must not be the one it sets.
        ASSERT_EQ(visit.get_future().wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
