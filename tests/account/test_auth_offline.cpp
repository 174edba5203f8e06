// Identity client pieces that need no service: answers to User, auth.json, PKCE.
#include <gtest/gtest.h>

#include <chrono>

#include "account/auth.h"
#include "account/failure_text.h"
#include "account/firebase_config.h"
#include "account/google_signin.h"
#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using nlohmann::json;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(UserFrom, TakesTheFirstUsableMemberOfEitherAnswerShape) {
    struct Case {
        const char* name;
        json answer;
        std::string uid, email, id_token, refresh_token;
        double lifetime;
    };
    const Case cases[] = {
        {"identity answer",
         {{"localId", "u1"},
          {"email", "a@b.c"},
          {"idToken", "id1"},
          {"refreshToken", "r1"},
          {"expiresIn", "3600"}},
         "u1",
         "a@b.c",
         "id1",
         "r1",
         3600},
        {"token answer",
         {{"user_id", "u2"}, {"id_token", "id2"}, {"refresh_token", "r2"}, {"expires_in", 1800}},
         "u2",
         "",
         "id2",
         "r2",
         1800},
        {"empty first names fall through",
         {{"localId", ""},
          {"user_id", "u3"},
          {"idToken", ""},
          {"id_token", "id3"},
          {"refreshToken", "r3"}},
         "u3",
         "",
         "id3",
         "r3",
         3600},
        {"text zero counts, number zero does not",
         {{"localId", "u4"}, {"idToken", "i"}, {"refreshToken", "r"}, {"expiresIn", "0"}},
         "u4",
         "",
         "i",
         "r",
         0},
        {"number zero falls back to 3600",
         {{"localId", "u5"}, {"idToken", "i"}, {"refreshToken", "r"}, {"expiresIn", 0}},
         "u5",
         "",
         "i",
         "r",
         3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = now();
        const auto user = user_from(c.answer);
        EXPECT_EQ(user.uid, c.uid);
        EXPECT_EQ(user.email, c.email);
        EXPECT_EQ(user.id_token, c.id_token);
        EXPECT_EQ(user.refresh_token, c.refresh_token);
        EXPECT_GE(user.expires_at, before + c.lifetime - 60 - 0.001);
        EXPECT_LE(user.expires_at, now() + c.lifetime - 60 + 0.001);
    }
}

TEST(UserFrom, AnswerWithoutTokensIsRefused) {
    EXPECT_THROW(user_from(json{{"localId", "u"}}), AuthError);
}

TEST(UserFromRefresh, TakesTheEmailOfTheLookupAndRefusesAnswersThatAreNoObject) {
    const json token{{"user_id", "u"}, {"id_token", "id"}, {"refresh_token", "r"}};
    EXPECT_EQ(user_from_refresh(token, {{"users", {{{"email", "a@b.c"}}}}}).email, "a@b.c");
    for (const auto& lookup :
         {json::parse("{}"), json::parse("[1]"), json::parse(R"({"users":[]})"),
          json::parse(R"({"users":[5]})"), json::parse(R"({"users":"x"})")})
        EXPECT_EQ(user_from_refresh(token, lookup).email, "") << lookup.dump();
    // A 200 answer that is JSON but no object holds no user: a clear failure, not a type error.
    for (const auto& answer : {json::parse("[]"), json::parse("\"text\""), json::parse("7")}) {
        try {
            user_from_refresh(answer, json::object());
            ADD_FAILURE() << answer.dump();
        } catch (const AuthError& e) {
            EXPECT_EQ(e.kind(), AuthFailure::incomplete_answer);
            EXPECT_EQ(failure_text(e), "인증 오류: INVALID_RESPONSE");
        }
    }
}

TEST(IdentityAnswer, ErrorCodesAreCutOnlyWhereAsked) {
    const std::string body = R"({"error":{"message":"INVALID_REFRESH_TOKEN : expired"}})";
    auto code = [&](bool cut) {
        try {
            read_identity_answer(400, body, cut);
        } catch (const AuthError& e) {
            EXPECT_EQ(e.kind(), AuthFailure::service);
            return e.code();
        }
        return std::string("no error");
    };
    EXPECT_EQ(code(true), "INVALID_REFRESH_TOKEN");
    EXPECT_EQ(code(false), "INVALID_REFRESH_TOKEN : expired");
    EXPECT_EQ(read_identity_answer(200, R"({"a":1})")["a"], 1);
    EXPECT_THROW(read_identity_answer(502, "<html>"), json::parse_error);
    // The reader's error for a number it can't hold, not an AuthError.
    EXPECT_THROW(read_identity_answer(200, R"({"expiresIn": 1e99999})"), json::out_of_range);
}

TEST(AuthFailureText, TableCodesHaveTheirTextsAndOtherCodesTheGeneralOne) {
    for (const auto& [code, message] : ERROR_MESSAGES())
        EXPECT_EQ(failure_text(AuthError(AuthFailure::service, std::string(code))), message);
    EXPECT_EQ(failure_text(AuthError(AuthFailure::service, "INVALID_REFRESH_TOKEN : expired")),
              "인증 오류: INVALID_REFRESH_TOKEN : expired");
    EXPECT_EQ(failure_text(AuthError(AuthFailure::service, "UNKNOWN")), "인증 오류: UNKNOWN");
    EXPECT_EQ(failure_text(AuthError(AuthFailure::network, "timed out")),
              "네트워크 오류: timed out");
    // What travels is the code, not the text.
    EXPECT_EQ(std::string(AuthError(AuthFailure::service, "EMAIL_EXISTS").what())
                  .find(ERROR_MESSAGES().at("EMAIL_EXISTS")),
              std::string::npos);
}

TEST(AuthJson, OneLineAsciiWithTheTokenLeftOut) {
    User u{"uid-1", "김철수@example.com", "id", "secret-refresh", 0};
    EXPECT_EQ(auth_json_text(u),
              "{\"uid\": \"uid-1\", \"email\": \"\\uae40\\ucca0\\uc218@example.com\", "
              "\"refresh_token\": \"\"}");
}

TEST(AuthJson, SaveAndSignOut) {
    install_credential_store(make_memory_store());
    User u{"uid-1", "a@b.c", "id", "refresh-xyz", 0};
    u.save();
    EXPECT_EQ(read_file(AUTH_PATH()), auth_json_text(u));
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), "refresh-xyz");
    sign_out();
    EXPECT_FALSE(std::filesystem::exists(AUTH_PATH()));
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), std::nullopt);
    sign_out();  // nothing to remove: no failure
}

TEST(AuthConfig, MissingWebApiKeyFailsAtOnceNamingTheSetting) {
    test::ScopedEnv key("FIREBASE_API_KEY", nullptr);
    test::ScopedEnv host("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9");  // nothing listens there
    try {
        sign_in("a@b.c", "secret");
        FAIL() << "no error";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::not_configured);
        EXPECT_NE(failure_text(e).find("FIREBASE_API_KEY"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(try_auto_login().has_value());
}

TEST(AuthConfig, WebApiKeyComesFromTheVariableElseTheDeploymentFile) {
    const auto file = norvale::app_dir() / "deployment.json";
    test::write_bytes(file, "{\"FIREBASE_API_KEY\": \"key-from-file\"}");
    struct Case {
        const char* variable;  // nullptr: unset
        const char* want;
    };
    for (const Case c : {Case{nullptr, "key-from-file"}, Case{"", "key-from-file"},
                         Case{"key-from-env", "key-from-env"}}) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        test::ScopedEnv key("FIREBASE_API_KEY", c.variable);
        EXPECT_EQ(FIREBASE().apiKey, c.want);
    }
    std::filesystem::remove(file);
}

TEST(Pkce, KnownVectorAndShapes) {
    // The example of the PKCE standard.
    EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto verifier = make_code_verifier();
    const auto state = make_state();
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(code_challenge_of(verifier).size(), 43u);
    EXPECT_NE(make_code_verifier(), verifier);
    for (char c : verifier + state)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

TEST(GoogleClient, EmptyVariableFallsBackToTheDeploymentFile) {
    test::ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", "");
    test::ScopedEnv secret("GOOGLE_OAUTH_CLIENT_SECRET", nullptr);
    test::write_bytes(norvale::app_dir() / "deployment.json",
                      "{\"GOOGLE_OAUTH_CLIENT_ID\": \"from-deployment\"}");
    const auto client = google_client();
    EXPECT_EQ(client.client_id, "from-deployment");
    EXPECT_EQ(client.client_secret, "");
}

TEST(GoogleSignIn, NoClientIdFailsBeforeAnythingElse) {
    test::ScopedEnv id("GOOGLE_OAUTH_CLIENT_ID", nullptr);
    std::filesystem::remove(norvale::app_dir() / "deployment.json");
    bool url_given = false;
    try {
        google_sign_in(std::chrono::seconds(1), [&](const std::string&) { url_given = true; });
        FAIL() << "no error";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::google_not_configured);
        EXPECT_EQ(failure_text(e),
                  "Google 로그인이 아직 설정되지 않았습니다 (OAuth 데스크톱 클라이언트 ID 필요).");
    }
    EXPECT_FALSE(url_given);
}

}  // namespace
