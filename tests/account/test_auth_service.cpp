// The identity client against the identity stand-in on loopback (plain HTTP,
// as the emulator convention has it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "account/auth.h"
#include "account/failure_text.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "standin/identity.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using nlohmann::json;

namespace {

standin::Response raw(int status, std::string body, std::string type,
                      standin::Fields headers = {}) {
    standin::Response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    r.headers = std::move(headers);
    return r;
}

standin::Response dropped() {
    standin::Response r;
    r.drop = true;
    return r;
}

class AuthServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        install_credential_store(make_memory_store());
        std::filesystem::remove(AUTH_PATH());
        identity.add_account("kim@example.com", "correct-horse");
    }

    std::vector<standin::Request> calls(const std::string& op) const {
        std::vector<standin::Request> out;
        for (auto& r : server.requests())
            if (r.path.ends_with(op)) out.push_back(r);
        return out;
    }

    standin::Server server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{server};
    test::ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    test::ScopedEnv key{"FIREBASE_API_KEY", identity.api_key().c_str()};
};

TEST_F(AuthServiceTest, SignInSendsTheCallAndSavesTheSignIn) {
    const auto user = sign_in("kim@example.com", "correct-horse");
    EXPECT_EQ(user.email, "kim@example.com");
    EXPECT_FALSE(user.uid.empty());
    EXPECT_FALSE(user.id_token.empty());

    const auto sent = calls(":signInWithPassword");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword");
    EXPECT_EQ(sent[0].query_value("key"), identity.api_key());
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(sent[0].body), (json{{"email", "kim@example.com"},
                                               {"password", "correct-horse"},
                                               {"returnSecureToken", true}}));

    EXPECT_EQ(read_file(AUTH_PATH()), auth_json_text(user));
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), user.refresh_token);
}

TEST_F(AuthServiceTest, ServiceErrorsCarryTheirCodes) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::optional<standin::Response> scripted;  // for the op of the call
        const char* op;
        std::string code;  // the service's code, cut where the call cuts it
    };
    const Case cases[] = {
        {"wrong password", [] { sign_in("kim@example.com", "wrong"); }, std::nullopt, "",
         "INVALID_LOGIN_CREDENTIALS"},
        {"weak password, cut at the blank", [] { sign_up("new@example.com", "123"); }, std::nullopt,
         "", "WEAK_PASSWORD"},
        {"existing e-mail", [] { sign_up("kim@example.com", "long-enough"); }, std::nullopt, "",
         "EMAIL_EXISTS"},
        {"code:detail cut at the colon", [] { sign_in("kim@example.com", "x"); },
         standin::IdentityStandin::error("TOO_MANY_ATTEMPTS_TRY_LATER:Access disabled"),
         "signInWithPassword", "TOO_MANY_ATTEMPTS_TRY_LATER"},
        {"disabled", [] { sign_in("kim@example.com", "x"); },
         standin::IdentityStandin::error("USER_DISABLED"), "signInWithPassword", "USER_DISABLED"},
        {"no error object", [] { sign_in("kim@example.com", "x"); },
         standin::Response::json(403, R"({"message":"nope"})"), "signInWithPassword", "UNKNOWN"},
        {"unknown code", [] { send_password_reset("kim@example.com"); },
         standin::IdentityStandin::error("RESET_PASSWORD_EXCEED_LIMIT : slow down"), "sendOobCode",
         "RESET_PASSWORD_EXCEED_LIMIT"},
        {"unknown e-mail for reset", [] { send_password_reset("nobody@example.com"); },
         std::nullopt, "", "EMAIL_NOT_FOUND"},
        {"refused refresh token, not cut", [] { refresh("bogus"); }, std::nullopt, "",
         "INVALID_REFRESH_TOKEN"},
        {"refresh code with detail stays whole", [] { refresh("bogus"); },
         standin::IdentityStandin::error("INVALID_REFRESH_TOKEN : expired"), "token",
         "INVALID_REFRESH_TOKEN : expired"},
        {"redirect is a failure", [] { sign_in("kim@example.com", "x"); },
         raw(302, "{}", "application/json", {{"Location", "http://127.0.0.1:1/"}}),
         "signInWithPassword", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted) identity.script(c.op, *c.scripted);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.kind(), AuthFailure::service) << e.what();
            EXPECT_EQ(e.code(), c.code);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(AUTH_PATH()));
}

TEST_F(AuthServiceTest, BodyThatIsNotJsonPassesTheReadersError) {
    for (const char* op : {"signInWithPassword", "token"}) {
        SCOPED_TRACE(op);
        identity.script(op, raw(502, "<html>Bad gateway</html>", "text/html"));
        try {
            if (std::string(op) == "token")
                refresh("x");
            else
                sign_in("kim@example.com", "correct-horse");
            ADD_FAILURE() << "no error";
        } catch (const AuthError& e) {
            ADD_FAILURE() << "an AuthError: " << e.what();
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
        }
    }
}

TEST_F(AuthServiceTest, TransportFailuresAreNetworkErrors) {
    identity.delay("signInWithPassword", std::chrono::milliseconds(1500));
    try {
        post("/v1/accounts:signInWithPassword", {{"email", "kim@example.com"}},
             std::chrono::milliseconds(200));
        ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::network) << e.what();
        EXPECT_NE(e.code().find("timed out"), std::string::npos) << e.what();
        EXPECT_EQ(failure_text(e), "네트워크 오류: " + e.code());
    }
    identity.script("signInWithPassword", dropped());
    try {
        sign_in("kim@example.com", "correct-horse");
        ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
        EXPECT_EQ(e.kind(), AuthFailure::network) << e.what();
        EXPECT_EQ(failure_text(e).find("correct-horse"), std::string::npos);
    }
}

TEST_F(AuthServiceTest, RefreshExchangesLooksUpAndSaves) {
    const auto token = identity.issue_refresh_token("kim@example.com");
    identity.set_id_token_lifetime(std::chrono::seconds(120));
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto user = refresh(token);
    EXPECT_EQ(user.email, "kim@example.com");
    EXPECT_NE(user.refresh_token, token);
    EXPECT_NEAR(user.expires_at, before + 60, 5);

    const auto exchange = calls("/v1/token");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(exchange[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(standin::parse_form(exchange[0].body),
              (standin::Fields{{"grant_type", "refresh_token"}, {"refresh_token", token}}));
    EXPECT_EQ(calls(":lookup").size(), 1u);
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), user.refresh_token);

    identity.script("lookup", standin::Response::json(200, R"({"users": []})"));
    EXPECT_EQ(refresh(user.refresh_token).email, "");
}

TEST_F(AuthServiceTest, AutomaticSignInCases) {
    EXPECT_FALSE(try_auto_login());  // no auth.json

    test::write_bytes(AUTH_PATH(), "{not json");
    EXPECT_FALSE(try_auto_login());
    EXPECT_TRUE(std::filesystem::exists(AUTH_PATH()));

    // A clear token of an older file is used, then moved into the store.
    const auto token = identity.issue_refresh_token("kim@example.com");
    test::write_bytes(
        AUTH_PATH(),
        json{{"uid", "u"}, {"email", "kim@example.com"}, {"refresh_token", token}}.dump());
    const auto user = try_auto_login();
    ASSERT_TRUE(user);
    EXPECT_EQ(json::parse(*read_file(AUTH_PATH()))["refresh_token"], "");
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), user->refresh_token);

    // The next start uses the stored token.
    const auto again = try_auto_login();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, user->uid);

    // A refused token gives no user and keeps everything for the next start.
    identity.revoke_refresh_tokens();
    const auto stored = credential_store()->get(REFRESH_TOKEN_ENTRY);
    EXPECT_FALSE(try_auto_login());
    EXPECT_TRUE(std::filesystem::exists(AUTH_PATH()));
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), stored);
}

TEST_F(AuthServiceTest, ConcurrentRefreshesLeaveOneWholeSignIn) {
    const auto first = sign_in("kim@example.com", "correct-horse");
    std::vector<std::thread> threads;
    std::vector<std::string> tokens(6);
    for (size_t i = 0; i < tokens.size(); ++i)
        threads.emplace_back([&, i] { tokens[i] = refresh(first.refresh_token).refresh_token; });
    for (auto& t : threads) t.join();
    const auto saved = json::parse(*read_file(AUTH_PATH()));
    EXPECT_EQ(saved["uid"], first.uid);
    const auto stored = credential_store()->get(REFRESH_TOKEN_ENTRY);
    ASSERT_TRUE(stored);
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), *stored), tokens.end());
}

TEST_F(AuthServiceTest, SignUpResetAndDeleteAccount) {
    const auto user = sign_up("new@example.com", "secret1");
    EXPECT_TRUE(identity.has_account("new@example.com"));
    send_password_reset("new@example.com");
    EXPECT_EQ(identity.reset_mails(), std::vector<std::string>{"new@example.com"});

    EXPECT_THROW(delete_account("not-a-token"), AuthError);
    EXPECT_TRUE(std::filesystem::exists(AUTH_PATH()));  // a failed deletion removes nothing
    delete_account(user.id_token);
    EXPECT_FALSE(identity.has_account("new@example.com"));
    EXPECT_FALSE(std::filesystem::exists(AUTH_PATH()));
    EXPECT_EQ(credential_store()->get(REFRESH_TOKEN_ENTRY), std::nullopt);
}

}  // namespace
