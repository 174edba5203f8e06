// The backend client's answer step and version rule, without a network.
#include <gtest/gtest.h>

#include "account/api.h"
#include "account/failure_text.h"
#include "app/i18n.h"

using namespace norvale;
using nlohmann::json;

namespace {

TEST(ApiAnswer, StatusAndBodyDecideTheOutcome) {
    struct Case {
        long status;
        std::string body;
        std::optional<json> result;  // nothing: fails with the service's `code`
        std::string code;
    };
    const Case cases[] = {
        {200, R"({"plan":"free"})", json{{"plan", "free"}}, ""},
        {200, "", json::object(), ""},
        {200, "<html>oops</html>", json::object(), ""},
        {200, "[1,2]", json::object(), ""},
        {200, "\"text\"", json::object(), ""},
        {401, R"({"error":"invalid_token"})", std::nullopt, "invalid_token"},
        {429, R"({"error":"rate_limited"})", std::nullopt, "rate_limited"},
        {400, R"({"error":"made_up"})", std::nullopt, "made_up"},
        {403, R"({"error":null})", std::nullopt, "403"},
        {403, R"({"error":""})", std::nullopt, "403"},
        {500, R"({"error":{"code":7}})", std::nullopt, R"({"code":7})"},
        {502, "<html>Bad gateway</html>", std::nullopt, "502"},
        {201, "", std::nullopt, "201"},
        {204, R"({"ok":true})", std::nullopt, "204"},
        {301, "", std::nullopt, "301"},
        {0, "", std::nullopt, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        if (c.result) {
            EXPECT_EQ(parse_api_answer(c.status, c.body), *c.result);
        } else {
            try {
                parse_api_answer(c.status, c.body);
                ADD_FAILURE() << "no error";
            } catch (const ApiError& e) {
                EXPECT_EQ(e.kind(), ApiFailure::service);
                EXPECT_EQ(e.code(), c.code);
            }
        }
    }
}

TEST(ApiFailureText, TableCodesHaveTheirTextsAndOtherCodesTheGeneralOne) {
    EXPECT_EQ(API_ERROR_MESSAGES().size(), 11u);
    for (const auto& [code, message] : API_ERROR_MESSAGES())
        EXPECT_EQ(failure_text(ApiError(ApiFailure::service, std::string(code))), message);
    const auto general = [](const char* code) {
        return failure_text(ApiError(ApiFailure::service, code));
    };
    EXPECT_EQ(general("made_up"), "서버 오류: made_up");
    EXPECT_EQ(general("502"), "서버 오류: 502");
    EXPECT_EQ(general(R"({"code":7})"), R"(서버 오류: {"code":7})");
    EXPECT_EQ(failure_text(ApiError(ApiFailure::connection, "Connection refused")),
              "서버 연결 오류: Connection refused");
    // The identity and backend texts are the same in either UI language.
    set_lang("en");
    EXPECT_EQ(general("quota_exceeded"), API_ERROR_MESSAGES().at("quota_exceeded"));
    EXPECT_EQ(general("made_up"), "서버 오류: made_up");
    set_lang("ko");
}

TEST(ServerUrl, PlainHttpOnlyToLoopback) {
    for (const char* ok :
         {"https://api.example.com", "HTTPS://x", "http://127.0.0.1:8080", "http://127.1.2.3/api",
          "http://localhost:9", "http://[::1]:80/", "http://user@127.0.0.1", ""})
        EXPECT_FALSE(insecure_server_url(ok)) << ok;
    for (const char* bad : {"http://api.example.com", "HTTP://example.com", "http://10.0.0.1:8080",
                            "http://127.0.0.1.example.com", "http://127.0.0.1@evil.example",
                            "http://localhost.example.com", "http://[::2]/"})
        EXPECT_TRUE(insecure_server_url(bad)) << bad;
}

TEST(ServerUrl, AClientRefusesToSendATokenInTheClear) {
    User user;
    user.id_token = "token";
    user.expires_at = 4e9;
    ApiClient client(user, "http://api.example.com");
    try {
        client.me();
        FAIL() << "no refusal";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiFailure::insecure_url);
        EXPECT_EQ(failure_text(e), t("api.insecure_url", {{"url", "http://api.example.com"}}));
        EXPECT_NE(failure_text(e).find("http://api.example.com"), std::string::npos);
    }
}

TEST(VersionRule, DigitPartsCompareFromTheLeft) {
    struct Case {
        const char* latest;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.1", true},   {"1.0.0.1", true}, {"2.0-rc1", true}, {"1.0.0", false},
        {"1.0", false},    {"v2.0", false},   {"", false},       {"0.9.9", false},
        {"1.00.0", false}, {"1.0.10", true},  {"1..1", true},    {"99999999999999999999999", true},
        {"1.0.0.0", true}, {"x.y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest);
        EXPECT_EQ(version_newer(c.latest, "1.0.0"), c.newer);
    }
    EXPECT_FALSE(version_newer("1.0.9", "1.0.10"));
    EXPECT_TRUE(version_newer("1.0.10", "1.0.9"));
}

TEST(VersionRule, CheckWithoutABaseUrlGivesNothing) {
    EXPECT_EQ(check_update("1.0.0", ""), std::nullopt);
}

}  // namespace
