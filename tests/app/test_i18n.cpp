/*
 * Checks the interface texts on two levels. The TextTable tests read text_table() directly and
 * compare the Korean and English side of an entry, so the selected language plays no part in them.
 * The I18nTest tests go through set_lang() and t(); the selection outlasts the call that made it,
 * so the fixture puts it back to Korean around each test. Expected strings are spelled out, so
 * rewording one of those entries in the table means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "app/i18n.h"

using namespace norvale;

namespace {

class I18nTest : public ::testing::Test {
  protected:
    void SetUp() override { set_lang("ko"); }
    void TearDown() override { set_lang("ko"); }
};

// A multiset ignores order, since Korean and English sentences place their values differently, but
// still counts repeats: "{n} {n}" and "{n}" compare unequal.
std::multiset<std::string> placeholders(std::string_view text) {
    std::multiset<std::string> out;
    // Matches both {n} and a form with a format such as {m:02d}. The format is part of the match,
    // so the two languages must agree on it as well as on the name.
    static const std::regex re(R"(\{[a-z]+(:[0-9a-z]+)?\})");
    // sregex_iterator walks std::string iterators and keeps them between steps, so the view is
    // copied into a string that outlives the loop.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

TEST(TextTable, AllKeysInBothLanguagesWithTheSamePlaceholders) {
    // The groups listed below add up to the expected size, so a new key means raising both its
    // group and the total.
    const auto& table = text_table();
    // The panel's 117, the credential-store message, the refused plain-HTTP
    // server, the subtitle formats (5), the stand-in notice (4), the identity
    // and backend failures (14), the missing provider keys (2), the extra
    // caption languages (3), the audience page (7), the sharing panel with the
    // main view's line of what is on (7), the sound server's inputs (6), the
    // glossary (31) and a run's outages and the stale quota line (6).
    EXPECT_EQ(table.size(), 204u);
    for (const auto& [key, pair] : table) {
        SCOPED_TRACE(std::string(key));
        EXPECT_FALSE(pair.ko.empty());
        EXPECT_FALSE(pair.en.empty());
        EXPECT_EQ(placeholders(pair.ko), placeholders(pair.en));
        // The placeholder comparison would not notice a doubled brace, because the pattern still
        // finds {n} inside "{{n}}".
        EXPECT_EQ(std::string(pair.ko).find("{{"), std::string::npos);
    }
}

TEST(TextTable, SpecialCharactersSurvive) {
    const auto& table = text_table();
    EXPECT_EQ(table.at("login.or").en, "\u2500  or with email  \u2500");
    EXPECT_EQ(table.at("login.busy").ko, "처리 중\u2026");
    EXPECT_EQ(table.at("sub.session.item").en, "{date} \u00b7 {min} min \u00b7 {n} lines ({lang})");
    EXPECT_EQ(table.at("sub.price").ko,
              "{n}개 언어 \u00d7 {m}분 \u00d7 ${p} = <b>${total}</b> (원문 자막 포함)");
    EXPECT_EQ(table.at("btn.pausedstop").en,
              "\u23f8 Paused (resumes on sound) \u2014 click to stop");
    EXPECT_EQ(table.at("app.title").en, "Norvale {v} \u2013 Live Translated Captions");
    EXPECT_EQ(table.at("dlg.exhausted.body").en,
              "You've used all 4 free hours.\nContinue with the $9.99/month plan (6 hours "
              "included)?");
    EXPECT_EQ(table.at("err.ssl").en,
              "Secure connection verification failed. This network's firewall appears to inspect "
              "SSL traffic.\nAsk the network admin to bypass SSL inspection for {hosts}, or try "
              "another network (e.g. a phone hotspot).");
}

// Only the exact code "en" selects English. "de" runs straight after "en", which shows that an
// unsupported code switches back to Korean instead of keeping the previous language.
TEST_F(I18nTest, LanguageSelection) {
    struct Case {
        const char* lang;
        const char* expected_lang;
        const char* refresh;
    };
    const Case cases[] = {{"en", "en", "Refresh"},
                          {"de", "ko", "새로고침"},
                          {"EN", "ko", "새로고침"},
                          {"", "ko", "새로고침"},
                          {"ko", "ko", "새로고침"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        set_lang(c.lang);
        EXPECT_EQ(get_lang(), c.expected_lang);
        EXPECT_EQ(t("btn.refresh"), c.refresh);
    }
}

TEST_F(I18nTest, MissingKeyGivesTheKey) {
    EXPECT_EQ(t("no.such.key"), "no.such.key");
    EXPECT_EQ(t("no.such.key", {{"v", 1}}), "no.such.key");
}

TEST_F(I18nTest, PlaceholderForms) {
    set_lang("en");
    struct Case {
        std::string got;
        std::string expected;
    };
    // The calls to t() run while this array is built, so set_lang("en") has to come first. The
    // placeholder decides how a number looks: 2.0 becomes "2" in st.paused, while 1.0 stays "1.0"
    // in sub.langs, and minute 5 is padded to "05" in quota.line. 1234567.0 shows the six
    // significant digits of the first form. A value without a placeholder, like "unused", is
    // ignored.
    const Case cases[] = {
        {t("st.paused", {{"n", 2.0}}),
         "2 min of silence → auto-paused (speech server disconnected)"},
        {t("st.paused", {{"n", 1.5}}),
         "1.5 min of silence → auto-paused (speech server disconnected)"},
        {t("st.paused", {{"n", 10.0}}),
         "10 min of silence → auto-paused (speech server disconnected)"},
        {t("st.paused", {{"n", 0.5}}),
         "0.5 min of silence → auto-paused (speech server disconnected)"},
        {t("st.paused", {{"n", 1234567.0}}),
         "1.23457e+06 min of silence → auto-paused (speech server disconnected)"},
        {t("quota.line", {{"plan", "Free"}, {"h", 3}, {"m", 5}, {"tot", " / 4h"}}),
         "Free time left: <b>3h 05m</b> / 4h"},
        {t("quota.line", {{"plan", "Paid"}, {"h", 0}, {"m", 12}, {"tot", ""}}),
         "Paid time left: <b>0h 12m</b>"},
        {t("app.title", {{"v", "1.0.0"}}), "Norvale 1.0.0 – Live Translated Captions"},
        {t("sub.langs", {{"p", 0.5}}), "Target languages ($0.5/min per language)"},
        {t("sub.langs", {{"p", 1.0}}), "Target languages ($1.0/min per language)"},
        {t("sub.session.item", {{"date", "2026-12-15 10:00"},
                                {"min", 12},
                                {"n", 40},
                                {"lang", "한국어"},
                                {"unused", 1}}),
         "2026-12-15 10:00 · 12 min · 40 lines (한국어)"},
        {t("sub.price", {{"n", 2}, {"m", 3}, {"p", 0.1}, {"total", "0.60"}}),
         "2 languages × 3 min × $0.1 = <b>$0.60</b> (source SRT included)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Placeholders are filled one by one: with only m given, 7 becomes "07" while {plan}, {h} and
// {tot} stay as written.
TEST_F(I18nTest, WithoutValuesBracesStayAndKoreanIsTheBase) {
    EXPECT_EQ(t("app.title"), "Norvale {v} – 실시간 번역 자막");
    EXPECT_EQ(t("quota.line", {{"m", 7}}), "{plan} 남은 시간: <b>{h}시간 07분</b>{tot}");
}

}  // namespace
