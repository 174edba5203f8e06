// The WebVTT writer's output read back by a real WebVTT parser: headless
// Chromium loads it as a <track> and reports the cues it found.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "subtitles/srt.h"
#include "tests/support/temp_dir.h"

namespace norvale {
namespace {

// The page hands the cues out base64-encoded, so no markup of the dump can
// get in the way of what the parser found.
constexpr const char* PAGE = R"(<!doctype html><meta charset="utf-8">
<video id="v"></video><pre id="out">pending</pre>
<script>
const track = document.createElement('track');
track.kind = 'subtitles';
track.src = 'cues.vtt';
document.getElementById('v').appendChild(track);
track.track.mode = 'hidden';
const out = document.getElementById('out');
track.addEventListener('load', () => {
  const cues = Array.from(track.track.cues).map(c => ({
    id: c.id, start: c.startTime, end: c.endTime, text: c.getCueAsHTML().textContent}));
  out.textContent = 'cues:' + btoa(unescape(encodeURIComponent(JSON.stringify(cues))));
});
track.addEventListener('error', () => { out.textContent = 'track-error'; });
</script>
)";

// The cues Chromium parsed from `vtt`, or a JSON string saying what went wrong.
nlohmann::json parse_in_chromium(const std::string& vtt) {
    const QString exe = QStandardPaths::findExecutable("chromium");
    if (exe.isEmpty()) return "chromium is missing (scripts/setup.sh installs it)";
    test::TempDir dir;
    test::write_bytes(dir.path() / "cues.vtt", vtt);
    test::write_bytes(dir.path() / "page.html", PAGE);
    QStringList args = {
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--user-data-dir=" + QString::fromStdString((dir.path() / "profile").string()),
        "--allow-file-access-from-files",  // the page and its track are files
        "--virtual-time-budget=10000",
        "--dump-dom",
        "file://" + QString::fromStdString((dir.path() / "page.html").string())};
    if (::geteuid() == 0) args.prepend("--no-sandbox");  // Chromium refuses root otherwise
    QProcess browser;
    browser.setStandardErrorFile(QProcess::nullDevice());
    browser.start(exe, args);
    if (!browser.waitForFinished(60000)) {
        browser.kill();
        browser.waitForFinished(5000);
        return "chromium did not finish";
    }
    const QByteArray dom = browser.readAllStandardOutput();
    const QByteArray open = "<pre id=\"out\">";
    const auto from = dom.indexOf(open);
    const auto to = dom.indexOf("</pre>", from);
    if (from < 0 || to < 0) return "no result in the page: " + dom.toStdString();
    const QByteArray result = dom.mid(from + open.size(), to - from - open.size());
    if (!result.startsWith("cues:")) return "the page says: " + result.toStdString();
    return nlohmann::json::parse(QByteArray::fromBase64(result.mid(5)).toStdString(), nullptr,
                                 false);
}

TEST(VttInChromium, EveryCueReadsBackWithItsTimesAndText) {
    const std::vector<Segment> segments = {
        {0.0, 1.5, "Tom & Jerry <b>not bold</b>"},
        {1.5, 3.25, "a --> b"},
        {3.25, 5.0, "first line\n\n\nsecond line"},
        {5.0, 6.0, "안녕하세요, 여러분"},
        {3725.5, 3727.125, "&amp; is text, not a reference"},
    };
    const std::vector<std::string> shown = {"Tom & Jerry <b>not bold</b>", "a --> b",
                                            "first line\nsecond line", "안녕하세요, 여러분",
                                            "&amp; is text, not a reference"};
    const auto cues = parse_in_chromium(to_vtt(segments));
    ASSERT_TRUE(cues.is_array()) << cues.dump();
    ASSERT_EQ(cues.size(), segments.size()) << cues.dump();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cues[i]["id"], std::to_string(i + 1));
        EXPECT_NEAR(cues[i]["start"].get<double>(), segments[i].start, 1e-6);
        EXPECT_NEAR(cues[i]["end"].get<double>(), segments[i].end, 1e-6);
        EXPECT_EQ(cues[i]["text"], shown[i]);
    }

    // Replacement texts (a translated file), an empty one included.
    const auto translated =
        parse_in_chromium(to_vtt({segments[0], segments[1]}, {"Tom <&> Jerry", ""}));
    ASSERT_TRUE(translated.is_array()) << translated.dump();
    ASSERT_EQ(translated.size(), 2u) << translated.dump();
    EXPECT_EQ(translated[0]["text"], "Tom <&> Jerry");
    EXPECT_EQ(translated[1]["text"], "");
    EXPECT_NEAR(translated[1]["start"].get<double>(), 1.5, 1e-6);
}

}  // namespace
}  // namespace norvale
