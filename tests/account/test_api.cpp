// The backend client against the backend stand-in on loopback TLS, with the
// identity stand-in behind the bearer check and the token refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "net/https.h"
#include "tests/support/backend_fixture.h"

using namespace norvale;
using nlohmann::json;
using standin::BackendStandin;

namespace {

// Counts the saves of the refresh token (each save also writes auth.json).
class CountingStore : public CredentialStore {
  public:
    explicit CountingStore(std::atomic<int>& saves) : saves_(saves) {}
    std::optional<std::string> get(std::string_view field) override { return inner_->get(field); }
    void set(std::string_view field, std::string_view secret) override {
        if (field == REFRESH_TOKEN_ENTRY) ++saves_;
        inner_->set(field, secret);
    }

  private:
    std::atomic<int>& saves_;
    std::unique_ptr<CredentialStore> inner_ = make_memory_store();
};

standin::Response with_status(int status, std::string body, std::string type = "application/json") {
    standin::Response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

class ApiTest : public test::BackendTest {};

TEST_F(ApiTest, NamedOperationsSendTheirRequestsWithTheBearer) {
    auto api = client(user);
    const auto me = api->me();
    EXPECT_EQ(me, (json{{"remainingSec", BackendStandin::FREE_ALLOWANCE_SEC},
                        {"allowanceSec", BackendStandin::FREE_ALLOWANCE_SEC},
                        {"plan", "free"}}));
    const auto key = api->stt_token();
    EXPECT_TRUE(BackendStandin::issued_form(key.at("key")));
    EXPECT_TRUE(backend.key_valid(key.at("key")));
    EXPECT_EQ(api->translate("안녕하세요", "ko", "en", {{"a", "A"}, {"b", "B"}}),
              "[en] 안녕하세요");

    const auto me_req = backend.requests("/api/me").at(0);
    EXPECT_EQ(me_req.method, "GET");
    EXPECT_EQ(me_req.header("Authorization"), "Bearer " + user.id_token);
    const auto key_req = backend.requests("/api/stt-token").at(0);
    EXPECT_EQ(key_req.method, "POST");
    EXPECT_EQ(key_req.body, "");
    EXPECT_EQ(key_req.header("Content-Length"), "0");
    EXPECT_EQ(key_req.header("Content-Type"), std::nullopt);
    const auto tr = backend.requests("/api/translate").at(0);
    EXPECT_EQ(tr.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(tr.body),
              (json{{"text", "안녕하세요"},
                    {"source", "ko"},
                    {"target", "en"},
                    {"history", json::array({json::array({"a", "A"}), json::array({"b", "B"})})}}));
}

TEST_F(ApiTest, HeartbeatSendsWholeSecondsAndReportsExhaustion) {
    auto api = client(user);
    const auto first = api->heartbeat(60.9);
    EXPECT_EQ(json::parse(backend.requests("/api/heartbeat").at(0).body), (json{{"seconds", 60}}));
    EXPECT_EQ(first.at("remainingSec"), BackendStandin::FREE_ALLOWANCE_SEC - 60);
    EXPECT_EQ(first.at("exhausted"), false);

    backend.set_remaining(user.uid, 30);
    const auto last = api->heartbeat(60);
    EXPECT_EQ(last.at("remainingSec"), 0);
    EXPECT_EQ(last.at("exhausted"), true);
    const auto used_up = test::api_error([&] { api->stt_token(); });
    ASSERT_TRUE(used_up);
    EXPECT_TRUE(used_up->is("quota_exceeded")) << used_up->what();

    // Each report carries a key of its own, so a resent one counts once.
    const auto reports = backend.requests("/api/heartbeat");
    ASSERT_EQ(reports.size(), 2u);
    const auto k1 = reports[0].header("Idempotency-Key").value_or("");
    const auto k2 = reports[1].header("Idempotency-Key").value_or("");
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_NE(k1, k2);
    ASSERT_EQ(backend.requests("/api/stt-token").size(), 1u);
    EXPECT_FALSE(backend.requests("/api/stt-token")[0].header("Idempotency-Key"));
}

TEST_F(ApiTest, ErrorAnswersTransportFailuresAndOddBodies) {
    struct Case {
        const char* name;
        standin::Response scripted;
        std::string expected;
    };
    const Case cases[] = {
        {"table code", BackendStandin::error("invalid_token", 401),
         "로그인이 만료되었습니다. 다시 로그인하세요."},
        {"table code, other status", BackendStandin::error("quota_exceeded", 500),
         "사용 가능한 시간을 모두 사용했습니다. 구독 후 이용해 주세요."},
        {"unknown code", BackendStandin::error("teapot_overflow", 418),
         "서버 오류: teapot_overflow"},
        {"no error member", with_status(400, R"({"detail":"x"})"), "서버 오류: 400"},
        {"502 with an HTML page", BackendStandin::html(502), "서버 오류: 502"},
        {"201 with an empty body", with_status(201, ""), "서버 오류: 201"},
        {"redirect not followed", with_status(302, "", "text/html"), "서버 오류: 302"},
        {"code that is a number", with_status(500, R"({"error":42})"), "서버 오류: 42"},
    };
    auto api = client(user);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script("/api/me", c.scripted);
        EXPECT_EQ(test::api_failure([&] { api->me(); }), c.expected);
    }

    standin::Response drop;
    drop.drop = true;
    backend.script("/api/me", drop);
    // On a fresh connection: libcurl retries a request once when a reused one
    // turns out closed, as a kept-alive connection the server timed out does.
    const auto dropped = test::api_error([&] { client(user)->me(); });
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->kind(), ApiFailure::connection) << dropped->what();
    EXPECT_EQ(failure_text(*dropped).rfind("서버 연결 오류: ", 0), 0u);

    // An unknown bearer is refused by the stand-in's own check.
    User stranger = user;
    stranger.id_token = "id-forged";
    const auto refused = test::api_error([&] { client(stranger)->me(); });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is("invalid_token")) << refused->what();

    std::uint16_t closed_port;
    {
        standin::Server gone;
        closed_port = gone.port();
    }
    ApiClient nowhere(user, "https://127.0.0.1:" + std::to_string(closed_port));
    const auto unanswered = test::api_error([&] { nowhere.me(); });
    ASSERT_TRUE(unanswered);
    EXPECT_EQ(unanswered->kind(), ApiFailure::connection) << unanswered->what();
    EXPECT_FALSE(unanswered->certificate_refused());
}

TEST_F(ApiTest, Status200WithoutJsonCountsAsAnEmptyObject) {
    auto api = client(user);
    backend.script("/api/me", BackendStandin::html(200, "<html>hi</html>"));
    EXPECT_EQ(api->me(), json::object());
    backend.script("/api/translate", with_status(200, ""));
    EXPECT_EQ(api->translate("x", "ko", "en", {}), "");
    backend.script("/api/translate", with_status(200, R"({"translation":null})"));
    EXPECT_EQ(api->translate("x", "ko", "en", {}), "");
    backend.script("/api/translate", with_status(200, R"({"translation":" \n Hello there.\n "})"));
    EXPECT_EQ(api->translate("x", "ko", "en", {}), "Hello there.");
    backend.script("/api/checkout", with_status(200, "[1,2]"));
    EXPECT_EQ(test::api_failure([&] { api->checkout_url(); }), "서버 응답에 url 이 없습니다.");
}

TEST_F(ApiTest, TrailingSlashesOfTheBaseUrlAreDropped) {
    ApiClient api(user, backend.url() + "///");
    EXPECT_EQ(api.base(), backend.url());
    api.me();
    ASSERT_EQ(backend.requests("/api/me").size(), 1u);
    EXPECT_EQ(backend.requests("/api/me")[0].target, "/api/me");
}

TEST_F(ApiTest, WithoutServerUrlEveryCallFailsAtOnceAndSendsNothing) {
    test::ScopedEnv none("SERVER_URL", nullptr);
    std::filesystem::remove(app_dir() / "deployment.json");
    const auto expired = sign_in_user(std::chrono::seconds(0));  // would need a refresh
    const auto before = identity_server.requests().size();
    ApiClient api(expired);
    EXPECT_EQ(api.base(), "");
    for (auto* call : {+[](ApiClient& a) { a.me(); }, +[](ApiClient& a) { a.heartbeat(60); },
                       +[](ApiClient& a) { a.translate("x", "ko", "en", {}); }}) {
        const auto failure = test::api_error([&] { call(api); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), ApiFailure::not_configured);
        EXPECT_NE(failure_text(*failure).find("SERVER_URL"), std::string::npos);
    }
    EXPECT_EQ(identity_server.requests().size(), before);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiTest, ServerUrlIsADeploymentValue) {
    test::ScopedEnv none("SERVER_URL", nullptr);
    write_file_atomic(app_dir() / "deployment.json",
                      json{{"SERVER_URL", backend.url() + "/"}}.dump());
    EXPECT_EQ(ApiClient(user).base(), backend.url());
    {
        test::ScopedEnv env("SERVER_URL", "https://127.0.0.1:1/prefix");
        EXPECT_EQ(ApiClient(user).base(), "https://127.0.0.1:1/prefix");
    }
    std::filesystem::remove(app_dir() / "deployment.json");
}

TEST_F(ApiTest, ConcurrentCallsShareOneRefreshAndTheCallersUserStays) {
    std::atomic<int> saves{0};
    install_credential_store(std::make_unique<CountingStore>(saves));
    const User expired = sign_in_user(std::chrono::seconds(0));
    saves = 0;
    const auto refreshes_before = refreshes();
    identity.delay("token", std::chrono::milliseconds(300));  // the three calls overlap it
    auto api = client(expired);

    std::atomic<int> ok{0};
    auto worker = [&](std::function<void()> call) {
        return std::thread([&ok, call] {
            try {
                call();
                ++ok;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    };
    std::thread workers[] = {worker([&] { api->stt_token(); }), worker([&] { api->heartbeat(60); }),
                             worker([&] { api->translate("a", "ko", "en", {}); })};
    for (auto& w : workers) w.join();
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(refreshes() - refreshes_before, 1u);
    EXPECT_EQ(saves, 1);

    const auto fresh = api->user();
    EXPECT_NE(fresh.id_token, expired.id_token);
    for (const auto& path : {"/api/stt-token", "/api/heartbeat", "/api/translate"})
        EXPECT_EQ(backend.requests(path).at(0).header("Authorization"), "Bearer " + fresh.id_token);
    api->me();  // the new token holds until its own expiry
    EXPECT_EQ(refreshes() - refreshes_before, 1u);

    // A client made later from the same expired user refreshes on its own.
    client(expired)->me();
    EXPECT_EQ(refreshes() - refreshes_before, 2u);
    install_credential_store(make_memory_store());
}

TEST_F(ApiTest, AFailedRefreshPassesThroughAsTheIdentityFailure) {
    const User expired = sign_in_user(std::chrono::seconds(0));
    identity.revoke_refresh_tokens();
    auto api = client(expired);
    try {
        api->me();
        FAIL() << "no failure";
    } catch (const ApiError& e) {
        FAIL() << "became ApiError: " << e.what();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::service) << e.what();
        EXPECT_EQ(failure_text(e), "세션이 만료되었습니다. 다시 로그인하세요.");
    }
    EXPECT_TRUE(backend.requests("/api/me").empty());
}

}  // namespace
