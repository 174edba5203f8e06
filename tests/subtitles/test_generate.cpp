// The subtitle job against the backend stand-in: checkout, payment wait,
// batches of numbered lines, files, progress, stops and failures.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "app/fileio.h"
#include "app/i18n.h"
#include "subtitles/srt.h"
#include "tests/subtitles/subtitle_fixture.h"
#include "tests/support/gui_app.h"
#include "tests/support/qt_app.h"

using namespace norvale;
using namespace std::chrono_literals;
using nlohmann::json;
using test::process_until;

namespace {

struct Report {
    int done, total;
    QString message;
};

// Runs a job and keeps what it reports.
struct JobRun {
    explicit JobRun(GenerateWorker& w) : worker(w) {
        QObject::connect(&w, &GenerateWorker::progress, [this](int d, int t, const QString& m) {
            progress.push_back({d, t, m});
        });
        QObject::connect(&w, &GenerateWorker::done, [this](const QStringList& f) {
            files = f;
            ended = true;
        });
        QObject::connect(&w, &GenerateWorker::failed, [this](const QString& m) {
            failure = m;
            ended = true;
        });
    }
    bool finish(std::chrono::milliseconds bound = 15s) {
        return process_until([this] { return ended; }, bound);
    }
    std::vector<int> done_counts() const {
        std::vector<int> out;
        for (const auto& p : progress)
            if (p.total > 1) out.push_back(p.done);
        return out;
    }
    GenerateWorker& worker;
    std::vector<Report> progress;
    QStringList files;
    QString failure;
    bool ended = false;
};

class GenerateTest : public test::SubtitleTest {
  protected:
    GenerateTest() { test::gui_app(); }

    std::unique_ptr<GenerateWorker> job(std::vector<Segment> segs, std::vector<std::string> langs,
                                        std::filesystem::path folder = {}) {
        return std::make_unique<GenerateWorker>(user, std::move(segs), "ko", std::move(langs),
                                                folder.empty() ? out.path() : folder,
                                                "20260301-0905", timing);
    }
    std::vector<json> translate_bodies() const {
        std::vector<json> out;
        for (const auto& r : backend.requests("/api/subtitle-translate"))
            out.push_back(json::parse(r.body));
        return out;
    }
};

TEST(MinutesToBuy, WholeSecondsRoundedUpToMinutes) {
    const std::pair<double, int> cases[] = {{59.9, 1},  {60.0, 1}, {60.5, 1}, {61.0, 2},
                                            {125.0, 3}, {0.2, 1},  {-5.0, 1}};
    for (const auto& [end, minutes] : cases)
        EXPECT_EQ(minutes_to_buy({{0.0, 500.0, "a"}, {0.0, end, "last"}}), minutes) << end;
}

TEST(OutputNames, StampsNeverShareAFileName) {
    const auto rec = [](std::string started, std::string file) {
        SessionRecord r;
        r.started = std::move(started);
        r.path = SESSIONS_DIR() / file;
        return r;
    };
    // Newest first, as listed.
    const std::vector<SessionRecord> sessions{
        rec("2026-03-01T09:06:00", "20260301-090600.json"),
        rec("2026-03-01T09:05:40", "20260301-090540_2.json"),
        rec("2026-03-01T09:05:40", "20260301-090540.json"),
        rec("2026-03-01T09:05:07", "20260301-090507.json"),
        rec("yesterday", "20260228-100000.json"),
        rec("2026-03-01T09:05:59", "20260301-090559.json"),  // an unordered listing still works
    };
    const std::vector<std::optional<std::string>> expected{"20260301-0906",   "20260301-090540_2",
                                                           "20260301-090540", "20260301-0905",
                                                           std::nullopt,      "20260301-090559"};
    for (size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(output_stamp(sessions, i), expected[i]) << i;

    EXPECT_EQ(output_file_name("20260301-0905", "en"), "Norvale-20260301-0905-en.srt");
    EXPECT_EQ(output_file_name("20260301-0905", "../x y"), "Norvale-20260301-0905-___x_y.srt");
    EXPECT_EQ(output_file_name("20260301-0905", ""), "Norvale-20260301-0905-_.srt");
    EXPECT_EQ(output_file_name("20260301-0905", "en", "vtt"), "Norvale-20260301-0905-en.vtt");
}

TEST(SubtitleFormats, KeptAsTextAndReadBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"srt", "srt"}, {"vtt,txt", "vtt,txt"}, {"txt,srt,vtt", "srt,vtt,txt"}, {"vtt,,pdf", "vtt"},
        {"", "srt"},    {"pdf", "srt"},  // none known: SRT
    };
    for (const auto& [kept, read] : cases)
        EXPECT_EQ(SubtitleFormats::from_text(kept).text(), read) << kept;
    EXPECT_EQ(SubtitleFormats{}.text(), "srt");
    EXPECT_FALSE((SubtitleFormats{false, false, false}.any()));
}

TEST_F(GenerateTest, BatchesOfFortyNumberedLinesAndTheFiles) {
    backend.omit_subtitle_line("7");
    const auto segs = segments(85);
    auto worker = job(segs, {"en"});
    JobRun run(*worker);
    worker->start();
    EXPECT_TRUE(worker->isRunning());
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.failure, "");
    EXPECT_TRUE(process_until([&] { return !worker->isRunning(); }));

    const auto checkout = backend.requests("/api/subtitle-checkout");
    ASSERT_EQ(checkout.size(), 1u);
    EXPECT_EQ(json::parse(checkout[0].body), (json{{"minutes", 4}, {"languages", {"en"}}}));
    ASSERT_EQ(browser.opened.size(), 1);

    const auto bodies = translate_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    const std::pair<int, int> ranges[] = {{1, 40}, {41, 80}, {81, 85}};
    for (size_t b = 0; b < 3; ++b) {
        const auto& lines = bodies[b].at("lines");
        EXPECT_EQ(lines.size(), static_cast<size_t>(ranges[b].second - ranges[b].first + 1));
        for (int k = ranges[b].first; k <= ranges[b].second; ++k)
            EXPECT_EQ(lines.at(std::to_string(k)), "line " + std::to_string(k));
        EXPECT_EQ(bodies[b].at("lang"), "en");
        EXPECT_EQ(bodies[b].at("source"), "ko");
        EXPECT_EQ(bodies[b].at("jobId"), bodies[0].at("jobId"));
    }
    const auto paid = backend.job(bodies[0].at("jobId"));
    ASSERT_TRUE(paid);
    EXPECT_TRUE(paid->paid);
    EXPECT_EQ(paid->minutes, 4);
    EXPECT_TRUE(browser.opened[0].endsWith(QString::fromStdString(paid->id)));
    EXPECT_EQ(run.done_counts(), (std::vector<int>{40, 80, 85}));
    EXPECT_EQ(run.progress.front().message.toStdString(), t("sub.st.checkout"));
    EXPECT_EQ(run.progress.back().message.toStdString(),
              t("sub.st.lang", {{"lang", "English"}, {"done", 85}, {"total", 85}}));

    ASSERT_EQ(run.files.size(), 2);
    const auto src = out.path() / "Norvale-20260301-0905-ko.srt";
    const auto en = out.path() / "Norvale-20260301-0905-en.srt";
    EXPECT_EQ(run.files[0].toStdString(), src.string());
    EXPECT_EQ(run.files[1].toStdString(), en.string());
    EXPECT_EQ(read_file(src), to_srt(segs));
    std::vector<std::string> texts;
    for (const auto& s : segs) texts.push_back("[en] " + s.text);
    texts[6] = "line 7";  // the answer lacked "7": the source text stays, timing unchanged
    EXPECT_EQ(read_file(en), to_srt(segs, texts));
}

TEST_F(GenerateTest, EachBatchCarriesTheGlossaryEntriesOfItsLines) {
    auto segs = segments(45);
    segs[2].text = "line 3 at Norvale";
    segs[42].text = "line 43, Pastor Kim";
    Glossary glossary;
    GlossarySkips skips;
    glossary.add({"Norvale", false, {{"en", "NORVALE"}}}, skips);
    glossary.add({"Pastor Kim", true, {}}, skips);
    glossary.add({"unused", false, {{"en", "never"}}}, skips);
    auto worker = job(segs, {"en"});
    worker->set_glossary(glossary);
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.failure, "");
    const auto bodies = translate_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].at("glossary"),
              json::parse(R"([{"term":"Norvale","rendering":"NORVALE"}])"));
    EXPECT_EQ(bodies[1].at("glossary"),
              json::parse(R"([{"term":"Pastor Kim","rendering":"Pastor Kim"}])"));
    // The stand-in renders the listed terms as listed.
    const auto en = read_file(out.path() / "Norvale-20260301-0905-en.srt");
    ASSERT_TRUE(en);
    EXPECT_NE(en->find("[en] line 3 at NORVALE"), std::string::npos);
}

TEST_F(GenerateTest, ProgressCountsOverAllLanguages) {
    const auto segs = segments(50);
    auto worker = job(segs, {"en", "xx"});
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.done_counts(), (std::vector<int>{40, 50, 90, 100}));
    for (const auto& p : run.progress) {
        if (p.total > 1) {
            EXPECT_EQ(p.total, 100);
        }
    }
    // A code without a native name shows as itself.
    EXPECT_EQ(run.progress.back().message.toStdString(),
              t("sub.st.lang", {{"lang", "xx"}, {"done", 100}, {"total", 100}}));
    ASSERT_EQ(run.files.size(), 3);
    EXPECT_EQ(read_file(run.files[0].toStdString()), to_srt(segs));
    for (const std::string lang : {"en", "xx"}) {
        std::vector<std::string> texts;
        for (const auto& s : segs) texts.push_back("[" + lang + "] " + s.text);
        const auto file = out.path() / ("Norvale-20260301-0905-" + lang + ".srt");
        EXPECT_EQ(read_file(file), to_srt(segs, texts)) << lang;
    }
    EXPECT_TRUE(read_file(run.files[2].toStdString())
                    ->starts_with("\xEF\xBB\xBF"
                                  "1\n00:00:00,000 --> 00:00:02,000\n[xx] line 1\n\n"
                                  "2\n00:00:02,500 --> 00:00:04,500\n[xx] line 2\n\n3\n"));
}

TEST_F(GenerateTest, APaymentThatNeverComesTimesOut) {
    browser.pay = false;
    timing = {20ms, 400ms};
    auto worker = job(segments(3), {"en"});
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.failure.toStdString(), t("sub.err.timeout"));
    EXPECT_TRUE(run.files.isEmpty());
    // Polled every 20 ms for 400 ms, then once more past the bound.
    EXPECT_GE(backend.requests("/api/subtitle-job").size(), 10u);
    EXPECT_EQ(run.progress.back().message.toStdString().find(t("sub.st.waitpay", {{"s", 0}})), 0u);
    EXPECT_TRUE(backend.requests("/api/subtitle-translate").empty());
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(GenerateTest, AStopDuringThePaymentWaitEndsSilently) {
    browser.pay = false;
    auto worker = job(segments(3), {"en"});
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(process_until([&] { return run.progress.size() >= 2; }));  // waiting
    worker->request_stop();
    EXPECT_TRUE(worker->stop_requested());
    ASSERT_TRUE(process_until([&] { return !worker->isRunning(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(run.ended);
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(GenerateTest, AStopDuringTheSecondLanguageKeepsTheFilesWritten) {
    const auto path = "/api/subtitle-translate";
    backend.delay(path, 600ms, 3);  // time to ask for the stop while batch 3 is in flight
    auto worker = job(segments(50), {"en", "ja"});
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(process_until([&] { return backend.requests(path).size() == 3; }, 15s));
    worker->request_stop();
    ASSERT_TRUE(process_until([&] { return !worker->isRunning(); }, 15s));
    QCoreApplication::processEvents();
    EXPECT_FALSE(run.ended);
    EXPECT_EQ(backend.requests(path).size(), 3u);  // the second batch of "ja" was never asked for
    EXPECT_TRUE(std::filesystem::exists(out.path() / "Norvale-20260301-0905-ko.srt"));
    EXPECT_TRUE(std::filesystem::exists(out.path() / "Norvale-20260301-0905-en.srt"));
    EXPECT_FALSE(std::filesystem::exists(out.path() / "Norvale-20260301-0905-ja.srt"));
}

TEST_F(GenerateTest, AnUnwritableFolderFailsWithTheSystemsMessage) {
    const auto blocker = out.path() / "a-file";
    test::write_bytes(blocker, "x");
    auto worker = job(segments(3), {"en"}, blocker / "sub");
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(run.failure.startsWith("FileError: ")) << run.failure.toStdString();
    EXPECT_TRUE(run.failure.contains("Not a directory")) << run.failure.toStdString();
    EXPECT_TRUE(backend.requests("/api/subtitle-translate").empty());
}

TEST_F(GenerateTest, BackendFailuresArriveAsTheirMessages) {
    backend.script("/api/subtitle-checkout",
                   standin::BackendStandin::error("billing_not_configured", 503));
    auto worker = job(segments(3), {"en"});
    JobRun run(*worker);
    worker->start();
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.failure.toStdString(), API_ERROR_MESSAGES().at("billing_not_configured"));
    EXPECT_TRUE(browser.opened.isEmpty());

    // An answer without what the job needs names the kind of failure.
    standin::Response empty;
    empty.body = "{}";
    backend.script("/api/subtitle-checkout", empty);
    auto second = job(segments(3), {"en"});
    JobRun run2(*second);
    second->start();
    ASSERT_TRUE(run2.finish());
    EXPECT_TRUE(run2.failure.startsWith("AnswerError: ")) << run2.failure.toStdString();
}

}  // namespace
