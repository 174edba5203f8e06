#include <gtest/gtest.h>

#include "app/config.h"
#include "program/test_seams.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using norvale::test::ScopedEnv;

namespace {

class EnvFileTest : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove_all(app_dir() / ".env"); }
    static void write_env(const std::string& text) {
        norvale::test::write_bytes(app_dir() / ".env", text);
    }
    static std::optional<std::string> env(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
};

TEST_F(EnvFileTest, LineForms) {
    struct Case {
        const char* var;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"NV_PLAIN", "plain value"},
        {"NV_DQ", "double # quoted"},
        {"NV_SQ", "single 'x'"},
        {"NV_EXPORT", "exported"},
        {"NV_SPACED", "spaced"},
        {"NV_EMPTY", ""},
        {"NV_EQ", "a=b=c"},
        {"NV_COMMENT", "value"},
        {"NV_CRLF", "crlf"},
        {"NV_LAST", "second"},
        {"NV_UNCLOSED", std::nullopt},
        {"NV_BAD", std::nullopt},
        {"NV_AFTERQUOTE", std::nullopt},
    };
    std::vector<std::unique_ptr<ScopedEnv>> clean;
    for (const auto& c : cases) clean.push_back(std::make_unique<ScopedEnv>(c.var, nullptr));
    ScopedEnv junk("1NV", nullptr);
    write_env(
        "# a comment\n"
        "\n"
        "NV_PLAIN=plain value\n"
        "NV_DQ=\"double # quoted\"\n"
        "NV_SQ='single 'x''\n"  // only the outer pair counts: malformed
        "NV_SQ='single \\'x\\''\n"
        "NV_SQ=\"single 'x'\"\n"
        "export NV_EXPORT=exported\n"
        "  NV_SPACED  =  spaced  \n"
        "NV_EMPTY=\n"
        "NV_EQ=a=b=c\n"
        "NV_COMMENT=value # trailing comment\n"
        "NV_CRLF=crlf\r\n"
        "NV_LAST=first\n"
        "NV_LAST=second\n"
        "NV_UNCLOSED=\"open\n"
        "NV_BAD\n"
        "NV_AFTERQUOTE=\"a\" b\n"
        "1NV=digits first\n"
        "=no key\n");
    load_env_file();
    for (const auto& c : cases) EXPECT_EQ(env(c.var), c.value) << c.var;
    EXPECT_EQ(env("1NV"), std::nullopt);
}

TEST_F(EnvFileTest, ExistingVariableWinsEvenWhenEmpty) {
    ScopedEnv a("NV_SET", "from process");
    ScopedEnv b("NV_SET_EMPTY", "");
    write_env("NV_SET=from file\nNV_SET_EMPTY=from file\n");
    load_env_file();
    EXPECT_EQ(env("NV_SET"), "from process");
    EXPECT_EQ(env("NV_SET_EMPTY"), "");
}

TEST_F(EnvFileTest, DefaultsAreTakenAfterTheFile) {
    ScopedEnv provider("STT_PROVIDER", nullptr);
    write_env("STT_PROVIDER=openai\n");
    load_env_file();
    EXPECT_EQ(Settings().stt_provider, "openai");
}

TEST_F(EnvFileTest, MissingOrUnreadableFileChangesNothing) {
    ScopedEnv a("NV_X", nullptr);
    load_env_file();  // no file
    EXPECT_EQ(env("NV_X"), std::nullopt);
    std::filesystem::create_directory(app_dir() / ".env");  // exists, can't be read as a file
    load_env_file();
    EXPECT_EQ(env("NV_X"), std::nullopt);
}

}  // namespace

TEST(ShortenedPeriod, OnlyAShorterWholeNumberOfMillisecondsCounts) {
    using std::chrono::milliseconds;
    const milliseconds production(60000);
    const struct {
        const char* value;
        long long expected;
    } cases[] = {
        {nullptr, 60000}, {"", 60000},      {"3000", 3000},    {"1", 1},
        {"59999", 59999}, {"60000", 60000}, {"600000", 60000}, {"0", 60000},
        {"-5", 60000},    {"5s", 60000},    {"abc", 60000},
    };
    for (const auto& c : cases) {
        ScopedEnv v("NV_PERIOD", c.value);
        EXPECT_EQ(shortened_period("NV_PERIOD", production).count(), c.expected)
            << (c.value ? c.value : "(unset)");
    }
}
