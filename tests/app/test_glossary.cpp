// The glossary: its file, pasted lines, spreadsheet CSV, and the rules a
// translation of one text takes from it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/fileio.h"
#include "app/glossary.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

GlossaryEntry entry(std::string term, std::map<std::string, std::string> renderings = {},
                    bool keep = false) {
    return {std::move(term), keep, std::move(renderings)};
}

Glossary sample() {
    Glossary g;
    GlossarySkips skips;
    g.add(entry("Norvale", {{"ko", "노르베일"}, {"ja", "ノルヴェイル"}}), skips);
    g.add(entry("Grace Church", {{"ko", "은혜교회"}}), skips);
    g.add(entry("Grace", {{"ko", "그레이스"}}), skips);
    g.add(entry("김목사", {{"en", "Pastor Kim"}}), skips);
    g.add(entry("Q&A = fun", {}, true), skips);
    EXPECT_FALSE(skips.any());
    return g;
}

TEST(Glossary, FileRoundTripKeepsEveryField) {
    test::TempDir dir;
    const auto path = dir.path() / "glossary.json";
    const Glossary g = sample();
    save_glossary(g, path);
    const auto load = load_glossary(path);
    EXPECT_FALSE(load.unreadable);
    EXPECT_FALSE(load.skipped.any());
    EXPECT_EQ(load.glossary.entries, g.entries);
    // Characters outside ASCII are written as they are.
    EXPECT_NE(read_file(path)->find("노르베일"), std::string::npos);
}

TEST(Glossary, MissingFileIsAnEmptyGlossary) {
    test::TempDir dir;
    const auto load = load_glossary(dir.path() / "glossary.json");
    EXPECT_FALSE(load.unreadable);
    EXPECT_TRUE(load.glossary.entries.empty());
    EXPECT_FALSE(load.skipped.any());
}

TEST(Glossary, HandWrittenFileKeepsWhatIsSoundAndCountsTheRest) {
    nlohmann::json entries = nlohmann::json::array();
    entries.push_back({{"term", "Norvale"}, {"renderings", {{"ko", "노르베일"}}}});
    entries.push_back({{"term", "  norvale "}});                       // duplicate, other case
    entries.push_back({{"term", "   "}});                              // empty
    entries.push_back({{"term", ""}, {"renderings", {{"ko", "x"}}}});  // empty
    entries.push_back({{"term", std::string(101, 'a')}});              // too long
    entries.push_back(42);                                             // not an entry
    entries.push_back({{"renderings", {{"ko", "x"}}}});                // no term
    entries.push_back(
        {{"term", "Grace"}, {"keep", "yes"}, {"renderings", {{"xx", "?"}, {"ko", 7}}}});
    for (int i = 0; i < 10000; ++i) entries.push_back({{"term", "term " + std::to_string(i)}});
    const auto load = parse_glossary(nlohmann::json{{"entries", entries}}.dump());

    EXPECT_FALSE(load.unreadable);
    ASSERT_EQ(load.glossary.entries.size(), MAX_GLOSSARY_ENTRIES);
    EXPECT_EQ(load.glossary.entries[0], entry("Norvale", {{"ko", "노르베일"}}));
    // A keep flag that is not true/false is no flag; the unknown language and
    // the non-text rendering are dropped, the entry stays.
    EXPECT_EQ(load.glossary.entries[1], entry("Grace"));
    EXPECT_EQ(load.skipped.duplicate, 1u);
    EXPECT_EQ(load.skipped.empty, 2u);
    EXPECT_EQ(load.skipped.too_long, 1u);
    EXPECT_EQ(load.skipped.malformed, 2u);
    EXPECT_EQ(load.skipped.renderings, 2u);
    EXPECT_EQ(load.skipped.over_limit, 10000u - (MAX_GLOSSARY_ENTRIES - 2));
}

TEST(Glossary, UnreadableFilesLoadNothing) {
    for (const std::string text :
         {"", "not json", "[]", R"({"entries": {}})", R"({"terms": []})"}) {
        const auto load = parse_glossary(text);
        EXPECT_TRUE(load.unreadable) << text;
        EXPECT_TRUE(load.glossary.entries.empty()) << text;
    }
    test::TempDir dir;
    test::write_bytes(dir.path() / "big.json", std::string(MAX_GLOSSARY_BYTES + 1, ' '));
    EXPECT_TRUE(load_glossary(dir.path() / "big.json").unreadable);
}

TEST(Glossary, PastedLinesGiveTermsAndRenderingsAfterATab) {
    const auto load =
        glossary_from_lines("Norvale\t노르베일\r\n\n  Grace Church  \nnorvale\n\tstray\n", "ko");
    ASSERT_EQ(load.glossary.entries.size(), 2u);
    EXPECT_EQ(load.glossary.entries[0], entry("Norvale", {{"ko", "노르베일"}}));
    EXPECT_EQ(load.glossary.entries[1], entry("Grace Church"));
    EXPECT_EQ(load.skipped.duplicate, 1u);
    EXPECT_EQ(load.skipped.empty, 1u);  // a rendering without a term

    // Bytes that are not UTF-8 would be changed by the next save: left out.
    const auto odd = glossary_from_lines("caf\xE9\nok\t\xC0\xAF\n\xED\xA0\x80\n", "en");
    ASSERT_EQ(odd.glossary.entries.size(), 1u);
    EXPECT_EQ(odd.glossary.entries[0], entry("ok"));
    EXPECT_EQ(odd.skipped.malformed, 2u);
    EXPECT_EQ(odd.skipped.renderings, 1u);  // an overlong "/"
}

TEST(Glossary, CsvFromASpreadsheetProgram) {
    // As LibreOffice and Excel save "CSV UTF-8": a BOM, CRLF, quotes around
    // fields with commas, quotes or line breaks.
    const std::string csv =
        "\xEF\xBB\xBF"
        "Term,Keep,ko,ja\r\n"
        "Norvale,,노르베일,ノルヴェイル\r\n"
        "\"Smith, John\",,\"스미스, 존\",\r\n"
        "\"The \"\"Hope\"\" Choir\",,\"희망\r\n합창단\",\r\n"
        "Q&A = fun,yes,,\r\n"
        ",,,\r\n"
        "norvale,,,\r\n";
    const auto load = glossary_from_csv(csv, "en");
    ASSERT_EQ(load.glossary.entries.size(), 4u);
    EXPECT_EQ(load.glossary.entries[0],
              entry("Norvale", {{"ko", "노르베일"}, {"ja", "ノルヴェイル"}}));
    EXPECT_EQ(load.glossary.entries[1], entry("Smith, John", {{"ko", "스미스, 존"}}));
    EXPECT_EQ(load.glossary.entries[2], entry("The \"Hope\" Choir", {{"ko", "희망\r\n합창단"}}));
    EXPECT_EQ(load.glossary.entries[3], entry("Q&A = fun", {}, true));
    EXPECT_EQ(load.skipped.duplicate, 1u);
}

TEST(Glossary, CsvWithoutHeaderIsTermAndRendering) {
    const auto load = glossary_from_csv("Norvale,노르베일\nGrace\n", "ko");
    ASSERT_EQ(load.glossary.entries.size(), 2u);
    EXPECT_EQ(load.glossary.entries[0], entry("Norvale", {{"ko", "노르베일"}}));
    EXPECT_EQ(load.glossary.entries[1], entry("Grace"));
}

TEST(Glossary, CsvExportReadsBackTheSame) {
    const Glossary g = sample();
    const std::string csv = glossary_csv(g);
    EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFterm,keep,ko,en,ja\r\n"));
    EXPECT_EQ(glossary_from_csv(csv, "en").glossary.entries, g.entries);
}

TEST(Glossary, FindTermRespectsWordEdgesOnlyWhereTheScriptHasThem) {
    struct Case {
        std::string term, text;
        bool found;
    } cases[] = {
        {"Kim", "Pastor kim spoke", true},  // ASCII case ignored
        {"Kim", "We ate kimchi", false},    // glued to a letter
        {"Kim", "Kim's talk", true},
        {"Q&A", "after the Q&A.", true},
        {"노르베일", "노르베일에서", true},  // Korean particles follow directly
        {"Norvale", "Norvales", false},
        {"C++", "C++20 rocks", true},  // ends in punctuation: no edge to respect
        {"", "anything", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_term(c.term, c.text).has_value(), c.found) << c.term << " in " << c.text;
}

TEST(Glossary, RulesCarryOnlyTheEntriesInTheTextForTheTarget) {
    const Glossary g = sample();
    // Longer terms first; Grace alone is also in the text.
    EXPECT_EQ(
        g.rules_for("Welcome to Grace Church and Norvale", "ko"),
        (TermRules{{"Grace Church", "은혜교회"}, {"Norvale", "노르베일"}, {"Grace", "그레이스"}}));
    // No Japanese rendering for Grace: the translator chooses.
    EXPECT_EQ(g.rules_for("Grace and Norvale", "ja"), (TermRules{{"Norvale", "ノルヴェイル"}}));
    // Kept as is: the term itself in every language.
    EXPECT_EQ(g.rules_for("Time for Q&A = fun!", "de"), (TermRules{{"Q&A = fun", "Q&A = fun"}}));
    EXPECT_EQ(g.rules_for("김목사님 말씀", "en"), (TermRules{{"김목사", "Pastor Kim"}}));
    EXPECT_TRUE(g.rules_for("nothing listed here", "ko").empty());
    EXPECT_EQ(g.rules_for(std::vector<std::string>{"one Norvale", "김목사"}, "en"),
              (TermRules{{"김목사", "Pastor Kim"}}));
}

TEST(Glossary, WireRulesAreBounded) {
    TermRules rules(MAX_RULES, {"a", "b"});
    TermRules out;
    EXPECT_EQ(read_rules(rules_json(rules), out), RulesRead::ok);
    EXPECT_EQ(out, rules);
    rules.push_back({"c", "d"});
    EXPECT_EQ(read_rules(rules_json(rules), out), RulesRead::too_large);
    EXPECT_EQ(read_rules(rules_json({{std::string(MAX_RULE_CHARS + 1, 'x'), "y"}}), out),
              RulesRead::too_large);
    TermRules wide(60, {std::string(MAX_RULE_CHARS, 'x'), "y"});  // 60 × 201 > 8000
    EXPECT_EQ(read_rules(rules_json(wide), out), RulesRead::too_large);
    for (const char* bad : {R"({"term":"a"})", R"([{"term":"a"}])",
                            R"([{"term":1,"rendering":"b"}])", R"([{"term":" ","rendering":"b"}])"})
        EXPECT_EQ(read_rules(nlohmann::json::parse(bad), out), RulesRead::malformed) << bad;
}

}  // namespace
}  // namespace norvale
