#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "app/fileio.h"
#include "subtitles/sessions.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
namespace fs = std::filesystem;

namespace {

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove_all(SESSIONS_DIR()); }
    void TearDown() override { fs::remove_all(SESSIONS_DIR()); }

    static void put(const std::string& name, const std::string& content) {
        fs::create_directories(SESSIONS_DIR());
        test::write_bytes(SESSIONS_DIR() / name, content);
    }
};

SessionRecord sample() {
    SessionRecord r;
    r.started = "2026-03-01T09:05:07";
    r.source_lang = "ko";
    r.segments = {
        {1.0 / 16, 3.0 / 16, "안녕하세요"},     // exact ties go to the even thousandth
        {0.1 + 0.2, 3.0, "สวัสดี \"quoted\"\\"},  // 0.30000000000000004 and a whole number
        {12.5, 1234.56789, "two\nlines"},
    };
    return r;
}

TEST_F(Sessions, FileTextIsExact) {
    const std::string expected =
        "{\n"
        " \"started\": \"2026-03-01T09:05:07\",\n"
        " \"source_lang\": \"ko\",\n"
        " \"segments\": [\n"
        "  {\n"
        "   \"start\": 0.062,\n"
        "   \"end\": 0.188,\n"
        "   \"text\": \"안녕하세요\"\n"
        "  },\n"
        "  {\n"
        "   \"start\": 0.3,\n"
        "   \"end\": 3.0,\n"
        "   \"text\": \"สวัสดี \\\"quoted\\\"\\\\\"\n"
        "  },\n"
        "  {\n"
        "   \"start\": 12.5,\n"
        "   \"end\": 1234.568,\n"
        "   \"text\": \"two\\nlines\"\n"
        "  }\n"
        " ]\n"
        "}";
    EXPECT_EQ(session_json_text(sample()), expected);

    SessionRecord empty;
    empty.started = "2026-03-01T09:05:07";
    EXPECT_EQ(session_json_text(empty),
              "{\n \"started\": \"2026-03-01T09:05:07\",\n \"source_lang\": \"ko\",\n"
              " \"segments\": []\n}");
}

TEST_F(Sessions, TimesRoundToThousandthsWithAFraction) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},      {2.5, "2.5"},      {1.0005, "1.0"},  // just below the tie
        {0.0625, "0.062"}, {0.1875, "0.188"}, {100000.0, "100000.0"},
        {-0.0001, "0.0"},  {59.9999, "60.0"}, {7.1234999, "7.123"},
    };
    for (const auto& [value, text] : cases) {
        SessionRecord r;
        r.started = "2026-03-01T09:05:07";
        r.segments = {{value, value, "x"}};
        const auto json = session_json_text(r);
        EXPECT_NE(json.find(std::string("\"start\": ") + text + ",\n"), std::string::npos)
            << value << "\n"
            << json;
    }
}

TEST_F(Sessions, RecorderSavesUnderItsStartSecond) {
    const std::time_t before = std::time(nullptr);
    SessionRecorder rec("en");
    const std::time_t after = std::time(nullptr);
    rec.add(0.5, 1.5, "Hello");
    const auto path = rec.finish();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), SESSIONS_DIR());

    const auto started = parse_started(rec.record().started);
    ASSERT_TRUE(started) << rec.record().started;
    char stem[32];
    std::snprintf(stem, sizeof stem, "%04d%02d%02d-%02d%02d%02d.json", started->year,
                  started->month, started->day, started->hour, started->minute, started->second);
    EXPECT_EQ(path->filename().string(), stem);
    // The second of construction, in local time.
    bool matches = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
        matches = matches || rec.record().started == buf;
    }
    EXPECT_TRUE(matches) << rec.record().started;

    const auto listed = list_sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].source_lang, "en");
    EXPECT_EQ(listed[0].segments, rec.record().segments);
    EXPECT_EQ(read_file(*path), session_json_text(rec.record()));
}

TEST_F(Sessions, RecorderWithoutSegmentsWritesNothing) {
    SessionRecorder rec("ko");
    EXPECT_EQ(rec.finish(), std::nullopt);
    EXPECT_FALSE(fs::exists(SESSIONS_DIR()));
}

TEST_F(Sessions, RunsStartedInTheSameSecondKeepTheirOwnFiles) {
    auto first = sample();
    auto second = sample();
    second.segments.resize(1);
    auto third = sample();
    third.segments.resize(2);
    EXPECT_EQ(first.save().filename(), "20260301-090507.json");
    EXPECT_EQ(second.save().filename(), "20260301-090507_2.json");
    EXPECT_EQ(third.save().filename(), "20260301-090507_3.json");
    EXPECT_EQ(read_file(*first.path), session_json_text(first));  // not overwritten

    const auto listed = list_sessions();  // later runs first
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].segments.size(), 2u);
    EXPECT_EQ(listed[1].segments.size(), 1u);
    EXPECT_EQ(listed[2].segments.size(), 3u);
}

TEST_F(Sessions, BillableMinutes) {
    const std::pair<std::optional<double>, int> cases[] = {
        {std::nullopt, 0}, {0.4, 1}, {60.0, 1}, {60.5, 2}, {120.0, 2}, {125.0, 3}, {-3.0, 1},
    };
    for (const auto& [last_end, minutes] : cases) {
        SessionRecord r;
        if (last_end) r.segments = {{0.0, 500.0, "longest, but not last"}, {0.0, *last_end, "x"}};
        EXPECT_EQ(r.billable_minutes(), minutes) << last_end.value_or(-1);
        EXPECT_EQ(r.duration_sec(), last_end.value_or(0.0));
    }
}

TEST_F(Sessions, ListingOrderAndSkippedFiles) {
    const auto body = [](const std::string& started, const std::string& extra = "") {
        return "{\"started\": \"" + started + "\"" + extra +
               ", \"segments\": [{\"start\": 1, \"end\": 2.5, \"text\": \"t\"}]}";
    };
    put("20260101-100000.json", body("2026-01-01T10:00:00", ", \"source_lang\": \"ja\""));
    put("20260301-100000.json", body("2026-03-01T10:00:00"));  // no source_lang
    put("20260201-100000.json", body("2026-02-01T10:00:00"));
    put("notes.json", body("whatever"));
    put("20260401-100000.json",
        "{\"started\": \"x\", \"segments\": [{\"start\": 1, \"end\": "
        "2, \"text\": \"t\", \"speaker\": 1}]}");  // a fourth key
    put("20260501-100000.json", "[1, 2]");
    put("20260601-100000.json", "{\"started\": ");
    put("20260701-100000.json", "{\"segments\": []}");  // no started
    put("20260801-100000.json",
        "{\"started\": \"x\", \"segments\": [{\"start\": \"1\", "
        "\"end\": 2, \"text\": \"t\"}]}");  // a time that is text
    put("20260901-100000.json", "{\"started\": \"x\", \"segments\": [{\"start\": 1, \"end\": 2}]}");
    put("20261001-100000.txt", body("2026-10-01T10:00:00"));
    fs::create_directories(SESSIONS_DIR() / "old");
    test::write_bytes(SESSIONS_DIR() / "old" / "20261101-100000.json", body("2026-11-01T10:00:00"));

    const auto listed = list_sessions();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].path->filename(), "notes.json");
    EXPECT_EQ(listed[1].started, "2026-03-01T10:00:00");
    EXPECT_EQ(listed[1].source_lang, "ko");
    EXPECT_EQ(listed[2].started, "2026-02-01T10:00:00");
    EXPECT_EQ(listed[3].source_lang, "ja");
    EXPECT_EQ(listed[3].segments, (std::vector<Segment>{{1.0, 2.5, "t"}}));
    EXPECT_TRUE(fs::exists(SESSIONS_DIR() / "20260501-100000.json"));  // skipped, not touched
}

TEST_F(Sessions, NoFolderListsNothing) {
    EXPECT_TRUE(list_sessions().empty());
}

TEST_F(Sessions, AListedSessionIsSavedBackUnderItsOwnName) {
    put("my-talk.json", "{\"started\": \"2026-01-01T10:00:00\", \"segments\": []}");
    auto listed = list_sessions();
    ASSERT_EQ(listed.size(), 1u);
    listed[0].segments.push_back({0.0, 1.0, "added"});
    EXPECT_EQ(listed[0].save(), SESSIONS_DIR() / "my-talk.json");
    EXPECT_EQ(read_file(SESSIONS_DIR() / "my-talk.json"), session_json_text(listed[0]));
    EXPECT_EQ(std::distance(fs::directory_iterator(SESSIONS_DIR()), {}), 1);
}

TEST_F(Sessions, AFileThatCannotBeWrittenThrowsTheSystemsMessage) {
    // A non-empty folder where the session file should be can't be replaced.
    put("taken.json", "{\"started\": \"2026-01-01T10:00:00\"}");
    auto rec = list_sessions().at(0);
    fs::remove(*rec.path);
    fs::create_directories(*rec.path / "inner");
    try {
        rec.save();
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("directory"), std::string::npos) << e.what();
    }

    // A file where the sessions folder should be: nothing is written, no path is kept.
    fs::remove_all(SESSIONS_DIR());
    test::write_bytes(SESSIONS_DIR(), "not a folder");
    auto fresh = sample();
    EXPECT_THROW(fresh.save(), FileError);
    EXPECT_FALSE(fresh.path);
    EXPECT_EQ(fresh.segments.size(), 3u);
    fs::remove(SESSIONS_DIR());
}

TEST(ParseStarted, AcceptsOnlyRealDateTimes) {
    const auto t = parse_started("2024-02-29T23:59:59");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->year, 2024);
    EXPECT_EQ(t->month, 2);
    EXPECT_EQ(t->day, 29);
    EXPECT_EQ(t->hour, 23);
    EXPECT_EQ(t->second, 59);
    for (const char* bad : {"2023-02-29T10:00:00", "2026-13-01T10:00:00", "2026-01-01T24:00:00",
                            "2026-01-01 10:00:00", "2026-01-01T10:00", "2026-01-01T10:00:00Z",
                            "../../../etc", "", "２０２６-01-01T10:00:00"})
        EXPECT_FALSE(parse_started(bad)) << bad;
}

}  // namespace
