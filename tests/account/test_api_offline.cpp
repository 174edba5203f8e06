// The backend client's answer step and version rule, without a network.
#include <gtest/gtest.h>

#include "account/api.h"

using namespace norvale;
using nlohmann::json;

namespace {

TEST(ApiAnswer, StatusAndBodyDecideTheOutcome) {
    struct Case {
        long status;
        std::string body;
        std::optional<json> result;  // nothing: fails with `message`
        std::string message;
    };
    const Case cases[] = {
        {200, R"({"plan":"free"})", json{{"plan", "free"}}, ""},
        {200, "", json::object(), ""},
        {200, "<html>oops</html>", json::object(), ""},
        {200, "[1,2]", json::object(), ""},
        {200, "\"text\"", json::object(), ""},
        {401, R"({"error":"invalid_token"})", std::nullopt,
         "로그인이 만료되었습니다. 다시 로그인하세요."},
        {429, R"({"error":"rate_limited"})", std::nullopt,
         "요청이 너무 많습니다. 잠시 후 다시 시도하세요."},
        {500, R"({"error":"translate_provider_error"})", std::nullopt, "번역 서버 오류입니다."},
        {400, R"({"error":"made_up"})", std::nullopt, "서버 오류: made_up"},
        {403, R"({"error":null})", std::nullopt, "서버 오류: 403"},
        {500, R"({"error":{"code":7}})", std::nullopt, R"(서버 오류: {"code":7})"},
        {502, "<html>Bad gateway</html>", std::nullopt, "서버 오류: 502"},
        {201, "", std::nullopt, "서버 오류: 201"},
        {204, R"({"ok":true})", std::nullopt, "서버 오류: 204"},
        {301, "", std::nullopt, "서버 오류: 301"},
        {0, "", std::nullopt, "서버 오류: 0"},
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
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

TEST(ApiAnswer, EveryTableCodeHasItsMessage) {
    EXPECT_EQ(API_ERROR_MESSAGES().size(), 11u);
    for (const auto& [code, message] : API_ERROR_MESSAGES()) {
        try {
            parse_api_answer(400, json{{"error", code}}.dump());
            ADD_FAILURE() << code;
        } catch (const ApiError& e) {
            EXPECT_EQ(std::string_view(e.what()), message);
        }
    }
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
        EXPECT_EQ(e.what(), *insecure_server_url("http://api.example.com"));
        EXPECT_NE(std::string(e.what()).find("http://api.example.com"), std::string::npos);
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
