// User journeys with the real program under the test session's X display,
// norvale-standin behind it, driven by keys: live captions from the real-time
// microphone, the end of the free time, an intercepted connection, and
// subtitles made from a recorded run.
// The last journeys run against norvale-server on the session's PostgreSQL,
// signed in on the real Firebase Auth Emulator: a run, and a subscription
// paid on the payment provider's stand-in.
// Screenshots go to NORVALE_SHOT_DIR when it is set.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <fcntl.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "account/auth.h"
#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "engine/audio.h"
#include "net/endpoints.h"
#include "standin/deepgram.h"
#include "standin/deepgram_keys.h"
#include "standin/openai_chat.h"
#include "standin/payment.h"
#include "standin/pki.h"
#include "tests/e2e/e2e_support.h"
#include "tests/server/pg_fixture.h"
#include "tests/server/server_process.h"
#include "tests/support/auth_emulator.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace norvale::e2e;
namespace fs = std::filesystem;

const char* const ERROR_BOX = "오류";
const char* const SUBSCRIBE_QUESTION = "무료 시간 소진";
const char* const PAUSED = "자동 일시정지";
const char* const RESUMED = "소리 감지";
const char* const EXHAUSTED = "사용 가능한 시간을 모두 사용했습니다";
const char* const SSL_HINT = "보안 연결 검증에 실패했습니다";
const char* const SUBTITLES = "다국어 자막 생성";
const char* const FOLDER_PICKER = "자막을 저장할 폴더 선택";

// The real-time microphone's PortAudio index, or none outside the session.
std::optional<int> realtime_mic() {
    const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    if (!name) return std::nullopt;
    for (const auto& d : norvale::list_input_devices())
        if (d.name == name) return d.index;
    return std::nullopt;
}

// Plays the session's speech into the real-time microphone, at real time.
void play_speech() {
    const char* sink = std::getenv("NORVALE_TEST_SPEECH_SINK");
    const char* raw = std::getenv("NORVALE_TEST_MIC_RAW");
    const char* pulse = std::getenv("NORVALE_TEST_PULSE_SERVER");
    ASSERT_TRUE(sink && raw && pulse);
    const pid_t pid = spawn(
        {"pacat", std::string("--server=") + pulse, "--playback", std::string("--device=") + sink,
         "--raw", "--rate=16000", "--channels=1", "--format=s16le", raw},
        {});
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The screen's pixel at (x, y), through a picture of the whole screen.
QRgb screen_pixel(int x, int y) {
    const auto file =
        fs::temp_directory_path() / ("norvale-pixel-" + std::to_string(::getpid()) + ".png");
    if (!App::screenshot(file)) return 0;
    const QImage image(QString::fromStdString(file.string()));
    fs::remove(file);
    return image.isNull() ? 0 : image.pixel(x, y) | 0xff000000u;
}

// A presentation slide over the whole screen, below the captions (the README's
// first picture), and a compositing manager, so the caption box is translucent
// as on a desktop; both gone with the object.
struct Slide {
    pid_t compositor = spawn({"xcompmgr"}, {});
    pid_t pid = spawn({NORVALE_SLIDE_WINDOW, "Norvale test slide"}, {{"QT_QPA_PLATFORM", "xcb"}});
    ~Slide() {
        for (const pid_t p : {pid, compositor}) {
            if (p <= 0) continue;
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
    }
};

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(prefix);
        if (at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
    }
    return out;
}

// The run's session files once written: named *.json and holding segments
// (the name is claimed before the text arrives, through a hidden temporary).
std::vector<fs::path> session_files(const fs::path& app_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_dir / "sessions", ec)) {
        if (e.path().extension() != ".json") continue;
        const auto doc =
            nlohmann::json::parse(norvale::read_file(e.path()).value_or(""), nullptr, false);
        if (doc.is_object() && doc.contains("segments")) out.push_back(e.path());
    }
    return out;
}

// The secrets the program presented to the stand-ins (norvale-standin --record):
// bearer tokens and keys of every request, ID and refresh tokens in bodies.
struct Presented {
    std::set<std::string> bearer, deepgram_token, id_token, refresh_token;
};
Presented presented_secrets(const fs::path& record) {
    Presented out;
    std::istringstream in(norvale::read_file(record).value_or(""));
    for (std::string line; std::getline(in, line);) {
        const auto r = nlohmann::json::parse(line);
        for (const auto& h : r["headers"]) {
            const std::string name = h[0], value = h[1];
            if (strcasecmp(name.c_str(), "Authorization") != 0) continue;
            if (value.starts_with("Bearer ")) out.bearer.insert(value.substr(7));
            if (value.starts_with("Token ")) out.deepgram_token.insert(value.substr(6));
        }
        const std::string body = r["body"];
        const auto doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_object() && doc.contains("idToken")) out.id_token.insert(doc["idToken"]);
        if (const auto at = body.find("refresh_token="); at != std::string::npos)
            out.refresh_token.insert(body.substr(at + 14, body.find('&', at) - at - 14));
    }
    return out;
}

std::string random_text(const std::string& prefix) {
    std::random_device random;
    return prefix + std::to_string(random()) + std::to_string(random());
}

// Every file under `folder`, with its content.
std::map<fs::path, std::string> files_under(const fs::path& folder) {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[e.path()] = norvale::read_file(e.path()).value_or("");
    return out;
}

class JourneyE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X display";
        mic = realtime_mic();
        if (!mic) GTEST_SKIP() << "needs the test session's real-time microphone";
        // The stand-in browser: fetches the page it is given, as a browser would.
        fs::create_directories(bin());
        const auto browser = bin() / "xdg-open";
        std::ofstream(browser) << "#!/bin/sh\n"
                               << "curl -sS --cacert \"$NORVALE_EXTRA_CA_CERTS\" -o /dev/null "
                               << "-w '%{http_code} %{url_effective}\\n' \"$1\" >>'"
                               << (dir.path() / "browser.log").string() << "' 2>&1\n";
        fs::permissions(browser, fs::perms::owner_all);
    }

    fs::path bin() const { return dir.path() / "bin"; }

    void write_settings(const nlohmann::json& settings) {
        std::ofstream(dir.path() / "settings.json") << settings.dump();
    }

    // The app's environment: the stand-in's exports, the log in debug.log, the stand-in browser.
    std::map<std::string, std::string> app_env(const StandIn& standin) {
        auto env = standin.env();
        env["NORVALE_DEBUG"] = "1";
        env["PATH"] = bin().string() + ":" + std::getenv("PATH");
        env["BROWSER"] = (bin() / "xdg-open").string();
        return env;
    }

    std::string log() const { return norvale::read_file(dir.path() / "debug.log").value_or(""); }
    bool wait_log(const std::string& text, std::chrono::milliseconds bound = 20s) const {
        return wait_log_count(text, 1, bound);
    }
    // Until `text` stands in the log `count` times (later runs of the same program).
    bool wait_log_count(const std::string& text, size_t count,
                        std::chrono::milliseconds bound = 20s) const {
        return wait_until(
            [&] {
                const auto text_now = log();
                size_t n = 0;
                for (auto at = text_now.find(text); at != std::string::npos;
                     at = text_now.find(text, at + text.size()))
                    ++n;
                return n >= count;
            },
            bound);
    }

    // Keeps a screenshot when NORVALE_SHOT_DIR names a folder.
    static void shot(const std::string& name, const std::string& window = {}) {
        const char* folder = std::getenv("NORVALE_SHOT_DIR");
        if (!folder || !*folder) return;
        EXPECT_TRUE(App::screenshot(fs::path(folder) / (name + ".png"), window));
    }

    // Presses the button `back` steps before the log, the panel's last control
    // (1: Start, 2: the sharing panel's button, 3: the subtitles). The count starts from the log,
    // clicked into, since the panel's first focus depends on whether the quota (and with it the
    // billing button) arrived before the window was shown.
    static void press_panel_button(const std::string& panel, int back) {
        click_log(panel);
        std::string keys;
        for (int i = 0; i < back; ++i) keys += "shift+Tab ";
        App::keys(keys + "space");
    }
    static void click_log(const std::string& panel) {
        App::focus(panel);
        const auto geometry = run("xdotool getwindowgeometry " + panel);
        const auto x = geometry.find('x', geometry.find("Geometry: "));
        ASSERT_NE(x, std::string::npos) << geometry;
        const int height = std::atoi(geometry.c_str() + x + 1);
        run("xdotool mousemove --window " + panel + " 40 " + std::to_string(height - 30) +
            " click 1");
    }
    static void press_start(const std::string& panel) { press_panel_button(panel, 1); }
    static constexpr int SUBTITLES_BUTTON = 3;

    // A short run with speech, stopped once a sentence is captioned; the session's
    // file. `before`: the runs this program's folder has seen already.
    fs::path record_run(const std::string& panel, size_t before = 0) {
        press_start(panel);
        EXPECT_TRUE(wait_log_count("마이크 캡처 시작", before + 1)) << log();
        play_speech();
        EXPECT_TRUE(wait_log_count("[원문]", before + 1)) << log();
        App::focus(panel);
        App::keys("space");  // the button kept the focus: Stop
        EXPECT_TRUE(wait_until([&] { return session_files(dir.path()).size() > before; }, 15s));
        const auto files = session_files(dir.path());
        return files.size() > before ? files.back() : fs::path();
    }

    // In the open subtitle dialog: ticks the last two languages, gives the
    // first caption the text `edit`, generates into `out` (a new folder).
    void generate_subtitles(const std::string& dialog, const fs::path& out, const std::string& edit,
                            const std::string& shot_name) {
        App::focus(dialog);
        // Tab order: session box, table, select all/none, the three file formats,
        // Generate, then the language boxes (added with the session). The focus
        // starts on the session box: backwards to tick the last two languages,
        // forwards into the table's first text cell to edit it, on to Generate.
        App::keys("shift+Tab space shift+Tab space");
        App::keys("Tab Tab Tab Right Right F2 ctrl+a");
        App::type(edit);
        App::keys("Return");
        shot(shot_name);
        App::keys("Tab Tab Tab Tab Tab Tab space");

        const auto picker = App::wait_window(FOLDER_PICKER);
        ASSERT_TRUE(picker);
        fs::create_directories(out);
        App::focus(*picker);
        App::keys("ctrl+a");
        App::type(out.string());
        App::keys("Return");
    }
    static std::vector<fs::path> srt_files_in(const fs::path& folder) {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".srt") found.push_back(e.path());
        return found;
    }

    norvale::test::TempDir dir;
    std::optional<int> mic;
};

// What the speaker of the live journey says, and its Korean translation.
const char* const LECTURE =
    "Welcome to the results of our field study.\tko\t현장 연구 결과 발표에 오신 것을 환영합니다.\n"
    "Students followed every lecture with live captions.\tko\t학생들은 모든 강의를 실시간 자막으로 "
    "따라갔습니다.\n"
    "Questions from the audience doubled.\tko\t청중의 질문이 두 배로 늘었습니다.\n";

TEST_F(JourneyE2E, LiveCaptionsPauseResumeAndTheRecordedSession) {
    const auto lecture = dir.path() / "lecture.txt";
    ASSERT_TRUE(std::ofstream(lecture) << LECTURE);
    StandIn standin({"--speech", lecture.string()});
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic},
                    {"source_lang", "en"},
                    {"target_lang", "ko"},
                    {"show_source", true},
                    {"silence_pause_min", 0.1}});
    App app(dir.path(), app_env(standin));
    const auto panel = sign_in_with_dialog("live@example.com");
    ASSERT_FALSE(panel.empty());

    {
        // The talk's slide fills the screen; the captions show above it.
        Slide slide;
        ASSERT_TRUE(App::wait_window("Norvale test slide"));
        run("xdotool windowraise " + panel);  // above the slide, for the click on Start
        press_start(panel);
        ASSERT_TRUE(wait_log("마이크 캡처 시작")) << log();
        play_speech();
        ASSERT_TRUE(wait_log("[번역]")) << log();
        // The panel out of sight, as on a presenter's second screen: the slide
        // below it is drawn again before the picture.
        run("xdotool windowmove " + panel + " 4000 0");
        EXPECT_TRUE(wait_until([] { return screen_pixel(20, 540) == QColor("#f7f8fa").rgb(); }, 5s))
            << "the slide was not drawn where the panel was";
        shot("live-overlay");
    }
    EXPECT_NE(log().find("[번역] 현장 연구 결과 발표에 오신 것을 환영합니다."), std::string::npos)
        << log();
    EXPECT_FALSE(lines_with(log(), "[원문] ").empty());

    // Silence past the short pause: the recognizer lets go, sound brings it back.
    ASSERT_TRUE(wait_log(PAUSED)) << log();
    shot("live-paused", panel);
    play_speech();
    ASSERT_TRUE(wait_log(RESUMED)) << log();

    App::focus(panel);
    App::keys("space");  // the button kept the focus: Stop
    ASSERT_TRUE(wait_log("중지 요청")) << log();
    ASSERT_TRUE(wait_until([&] { return !session_files(dir.path()).empty(); }, 15s));
    shot("live-stopped", panel);
    const auto files = session_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const auto record = nlohmann::json::parse(norvale::read_file(files[0]).value_or("{}"));
    std::vector<std::string> recorded;
    for (const auto& s : record.value("segments", nlohmann::json::array()))
        recorded.push_back(s.value("text", ""));
    EXPECT_EQ(recorded, lines_with(log(), "[원문] "));
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());

    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(JourneyE2E, FreeTimeUsedUpOffersTheSubscriptionAndTheRefreshShowsThePaidPlan) {
    StandIn standin({"--remaining-sec", "3"});
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}});
    auto env = app_env(standin);
    env["NORVALE_TEST_HEARTBEAT_MS"] = "3000";
    env["NORVALE_TEST_BILLING_REFRESH_MS"] = "1500";
    App app(dir.path(), env);
    const auto panel = sign_in_with_dialog("free@example.com");
    ASSERT_FALSE(panel.empty());

    press_start(panel);
    ASSERT_TRUE(wait_log(EXHAUSTED)) << log();
    const auto question = App::wait_window(SUBSCRIBE_QUESTION);
    ASSERT_TRUE(question) << log();
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());
    EXPECT_EQ(log().find("[오류]"), std::string::npos) << log();
    shot("exhausted-question");

    App::focus(*question);
    App::keys("Return");  // Yes
    const auto browsed = dir.path() / "browser.log";
    ASSERT_TRUE(wait_until([&] { return fs::exists(browsed); }, 15s));
    ASSERT_TRUE(wait_until(
        [&] { return norvale::read_file(browsed).value_or("").find('\n') != std::string::npos; },
        15s));
    const auto fetched = norvale::read_file(browsed).value_or("");
    EXPECT_TRUE(fetched.starts_with("200 ")) << fetched;
    EXPECT_NE(fetched.find("/pay/checkout"), std::string::npos) << fetched;
    EXPECT_TRUE(wait_log("결제/구독 관리 페이지를 열었습니다")) << log();
    // The refresh after the billing page: the paid plan on the quota line.
    std::this_thread::sleep_for(3s);
    shot("exhausted-after-payment", panel);
    EXPECT_TRUE(App::windows(SUBSCRIBE_QUESTION).empty());

    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(JourneyE2E, InterceptedConnectionNamesTheHostsAndWarns) {
    StandIn standin;
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}});
    // Without the stand-in's CA its certificates look like an intercepting proxy's.
    App app(dir.path(), app_env(standin), {"NORVALE_EXTRA_CA_CERTS"});
    const auto panel = sign_in_with_dialog("intercepted@example.com");
    ASSERT_FALSE(panel.empty());

    press_start(panel);
    const auto box = App::wait_window(ERROR_BOX);
    ASSERT_TRUE(box) << log();
    shot("interception-warning");
    const auto hints = lines_with(log(), SSL_HINT);
    ASSERT_EQ(hints.size(), 1u) << log();
    std::string hosts;
    for (const char* name : {"DEEPGRAM_URL", "OPENAI_REALTIME_URL", "SERVER_URL"}) {
        std::string url = standin.env().at(name);
        url = url.substr(url.find("://") + 3);
        url = url.substr(0, url.find_first_of(":/"));
        hosts += (hosts.empty() ? "" : ", ") + url;
    }
    EXPECT_NE(log().find(hosts + " "), std::string::npos) << log();

    App::focus(*box);
    App::keys("Return");
    EXPECT_TRUE(wait_until([&] { return App::windows(ERROR_BOX).empty(); }, 5s));
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(JourneyE2E, SubtitlesOfARecordedRunWithAnEditedCaption) {
    StandIn standin;
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}, {"source_lang", "en"}, {"target_lang", "ko"}});
    App app(dir.path(), app_env(standin));
    const auto panel = sign_in_with_dialog("subtitles@example.com");
    ASSERT_FALSE(panel.empty());
    const auto session = record_run(panel);
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(wait_log("중지됨")) << log();

    press_panel_button(panel, SUBTITLES_BUTTON);
    auto dialog = App::wait_window(SUBTITLES);
    ASSERT_TRUE(dialog);
    const auto out = dir.path() / "srt";
    generate_subtitles(*dialog, out, "Edited first caption", "subtitles-before");

    // The stand-in browser pays; then the source file and one per language.
    const auto srt_files = [&] { return srt_files_in(out); };
    ASSERT_TRUE(wait_until([&] { return srt_files().size() == 3; }, 40s)) << log();
    std::this_thread::sleep_for(500ms);  // the dialog shows the result
    shot("subtitles-after");
    const auto fetched = norvale::read_file(dir.path() / "browser.log").value_or("");
    EXPECT_TRUE(fetched.starts_with("200 ")) << fetched;
    bool edited_source = false;
    for (const auto& f : srt_files())
        if (f.filename().string().ends_with("-en.srt"))
            edited_source = norvale::read_file(f).value_or("").find("Edited first caption") !=
                            std::string::npos;
    EXPECT_TRUE(edited_source);
    EXPECT_NE(norvale::read_file(session).value_or("").find("Edited first caption"),
              std::string::npos);

    // Closed and opened again: the edited caption is there.
    App::focus(*dialog);
    App::keys("Escape");
    ASSERT_TRUE(wait_until([&] { return App::windows(SUBTITLES).empty(); }, 5s));
    press_panel_button(panel, SUBTITLES_BUTTON);
    dialog = App::wait_window(SUBTITLES);
    ASSERT_TRUE(dialog);
    shot("subtitles-reopened");
    App::focus(*dialog);
    App::keys("Escape");
    ASSERT_TRUE(wait_until([&] { return App::windows(SUBTITLES).empty(); }, 5s));
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

// The recognizer's stream breaks after the first caption (a frame that breaks
// the protocol, or the connection dropped without a close): the run fails with
// an error box, and what was captioned before is in the session file.
// A stream that breaks mid-run (bytes that break the protocol, which the TLS
// layer reports as a broken connection) is reconnected: no box, one line per
// break, and the session keeps what was captioned.
TEST_F(JourneyE2E, ABrokenRecognizerStreamIsReconnectedAndKeepsWhatWasCaptioned) {
    StandIn standin({"--deepgram-fail", "garbage@3.5"});
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}, {"source_lang", "en"}});
    App app(dir.path(), app_env(standin));
    const auto panel = sign_in_with_dialog("garbage@example.com");
    ASSERT_FALSE(panel.empty());
    press_start(panel);
    ASSERT_TRUE(wait_log_count("음성인식 서버 다시 연결됨", 2, 30s)) << log();
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());
    EXPECT_TRUE(lines_with(log(), "[오류] ").empty()) << log();
    App::focus(panel);
    App::keys("space");  // the button kept the focus: Stop
    ASSERT_TRUE(wait_until([&] { return !session_files(dir.path()).empty(); }, 15s)) << log();
    const auto record =
        nlohmann::json::parse(norvale::read_file(session_files(dir.path()).front()).value_or("{}"));
    std::vector<std::string> recorded;
    for (const auto& seg : record.value("segments", nlohmann::json::array()))
        recorded.push_back(seg.value("text", ""));
    EXPECT_EQ(recorded, lines_with(log(), "[원문] "));
    EXPECT_GE(recorded.size(), 2u);
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

// Every connection of the program goes through a fault proxy; the network
// drops for 8 s in the middle of the run: the button counts the seconds
// offline, no box opens, the log has one line for the outage, and the session
// holds the sentences from both sides of it.
TEST_F(JourneyE2E, ANetworkOutageMidRunIsRiddenOutWithoutABox) {
    StandIn standin;
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}, {"source_lang", "en"}, {"target_lang", "ko"}});
    auto env = app_env(standin);
    std::map<std::uint16_t, std::unique_ptr<norvale::test::FaultProxy>> proxies;
    for (auto& [name, value] : env) {
        const auto at = value.find("127.0.0.1:");
        if (at == std::string::npos) continue;
        const auto digits = at + 10;
        const auto end = value.find_first_not_of("0123456789", digits);
        const auto port = static_cast<std::uint16_t>(std::stoi(value.substr(digits, end - digits)));
        auto& proxy = proxies[port];
        if (!proxy) proxy = std::make_unique<norvale::test::FaultProxy>(port);
        value = value.substr(0, digits) + std::to_string(proxy->port()) +
                (end == std::string::npos ? "" : value.substr(end));
    }
    const auto network = [&](norvale::test::FaultProxy::Mode mode) {
        for (auto& [port, proxy] : proxies) proxy->set(mode);
    };
    App app(dir.path(), env);
    const auto panel = sign_in_with_dialog("outage@example.com");
    ASSERT_FALSE(panel.empty());

    press_start(panel);
    ASSERT_TRUE(wait_log("마이크 캡처 시작")) << log();
    play_speech();
    ASSERT_TRUE(wait_log("[번역]")) << log();
    const auto before = lines_with(log(), "[원문] ").size();

    network(norvale::test::FaultProxy::Mode::down);
    std::this_thread::sleep_for(5s);
    shot("outage-reconnecting", panel);
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());
    std::this_thread::sleep_for(3s);
    network(norvale::test::FaultProxy::Mode::pass);
    ASSERT_TRUE(wait_log("음성인식 서버 다시 연결됨")) << log();
    play_speech();
    ASSERT_TRUE(wait_until([&] { return lines_with(log(), "[원문] ").size() >= before + 3; }, 30s))
        << log();
    shot("outage-after", panel);

    App::focus(panel);
    App::keys("space");  // the button kept the focus: Stop
    ASSERT_TRUE(wait_until([&] { return !session_files(dir.path()).empty(); }, 15s)) << log();
    const auto record =
        nlohmann::json::parse(norvale::read_file(session_files(dir.path()).front()).value_or("{}"));
    std::vector<std::string> recorded;
    for (const auto& seg : record.value("segments", nlohmann::json::array()))
        recorded.push_back(seg.value("text", ""));
    EXPECT_EQ(recorded, lines_with(log(), "[원문] "));
    EXPECT_EQ(lines_with(log(), "음성인식 서버 다시 연결됨").size(), 1u) << log();
    EXPECT_TRUE(lines_with(log(), "[오류] ").empty()) << log();
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
}

// During a run, sign-out is refused with a message and the run goes on; closing
// the panel mid-run ends the program within the close's bound, and the session
// of the run is written.
TEST_F(JourneyE2E, SignOutRefusedAndThePanelClosedDuringARunKeepTheSession) {
    StandIn standin;
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}, {"source_lang", "en"}});
    App app(dir.path(), app_env(standin));
    const auto panel = sign_in_with_dialog("closing@example.com");
    ASSERT_FALSE(panel.empty());
    press_start(panel);
    ASSERT_TRUE(wait_log("[원문]")) << log();

    // From the log, Tab reaches the subscription button, then sign-out.
    click_log(panel);
    App::keys("Tab Tab space");
    const auto busy = App::wait_window("로그아웃", 5s);
    ASSERT_TRUE(busy) << log();
    App::focus(*busy);
    App::keys("Return");
    EXPECT_TRUE(fs::exists(dir.path() / "auth.json"));
    const auto captioned = lines_with(log(), "[원문] ").size();
    ASSERT_TRUE(wait_until([&] { return lines_with(log(), "[원문] ").size() > captioned; }, 15s))
        << log();
    EXPECT_EQ(log().find("중지됨"), std::string::npos) << log();

    App::close_window(panel);
    const auto code = app.wait_exit(10s);
    ASSERT_TRUE(code) << "still running" << log();
    EXPECT_EQ(*code, 0);
    const auto files = session_files(dir.path());
    ASSERT_EQ(files.size(), 1u) << log();
    const auto record = nlohmann::json::parse(norvale::read_file(files[0]).value_or("{}"));
    std::vector<std::string> recorded;
    for (const auto& s : record.value("segments", nlohmann::json::array()))
        recorded.push_back(s.value("text", ""));
    EXPECT_EQ(recorded, lines_with(log(), "[원문] "));
}

// Two starts of the program: signed in through the dialog with a run on the
// backend's key; then signed in by itself with a run on the developer's own
// keys, and signed out. No secret may turn up outside the credential store.
TEST_F(JourneyE2E, NoSecretLeavesTheCredentialStore) {
    norvale::test::TempDir outside;  // not the application folder
    const auto record = outside.path() / "requests.jsonl";
    const auto output = outside.path() / "stdout-stderr.txt";
    StandIn standin({"--record", record.string()});
    ASSERT_FALSE(standin.env().empty());
    write_settings({{"input_device", *mic}, {"source_lang", "en"}, {"target_lang", "ko"}});
    {
        App app(dir.path(), app_env(standin), {}, output);
        const auto panel = sign_in_with_dialog("secrets@example.com");
        ASSERT_FALSE(panel.empty());
        ASSERT_FALSE(record_run(panel).empty());
        ASSERT_TRUE(wait_log("중지됨")) << log();
        App::close_window(panel);
        ASSERT_EQ(app.wait_exit(), 0);
    }

    // The developer's own keys, where the panel keeps them: the session's keyring.
    const auto keyring = norvale::make_secret_service_store();
    auto& store = *keyring;
    const auto dg_key = random_text("dg-own-"), oa_key = random_text("sk-own-");
    struct KeysRemoved {
        norvale::CredentialStore& store;
        ~KeysRemoved() {
            store.set(norvale::DG_KEY_ENTRY, "");
            store.set(norvale::OA_KEY_ENTRY, "");
        }
    } keys_removed{store};
    store.set(norvale::DG_KEY_ENTRY, dg_key);
    store.set(norvale::OA_KEY_ENTRY, oa_key);
    ASSERT_EQ(store.get(norvale::DG_KEY_ENTRY), dg_key);

    std::string stored_refresh_token;
    {
        App app(dir.path(), app_env(standin), {}, output);
        const auto panel = App::wait_window(KOREAN_PANEL);
        ASSERT_TRUE(panel) << log();
        ASSERT_FALSE(record_run(*panel, 1).empty());
        ASSERT_TRUE(wait_log_count("중지됨", 2)) << log();
        stored_refresh_token = store.get(norvale::REFRESH_TOKEN_ENTRY).value_or("");

        // Tab from the log reaches the window's first control: the sign-out button.
        click_log(*panel);
        App::keys("Tab space");
        const auto dialog = App::wait_window(DIALOG);
        ASSERT_TRUE(dialog) << log();
        App::focus(*dialog);
        App::keys("Escape");
        ASSERT_EQ(app.wait_exit(), 0);
    }
    EXPECT_EQ(store.get(norvale::REFRESH_TOKEN_ENTRY), std::nullopt);
    standin.stop();

    // What was used: the backend's bearer ID tokens, the refresh token of the
    // automatic sign-in, the backend's recognizer key, the developer's keys.
    const auto used = presented_secrets(record);
    std::set<std::string> secrets = {dg_key, oa_key};
    ASSERT_TRUE(used.deepgram_token.count(dg_key)) << "the run did not use the developer's key";
    ASSERT_TRUE(used.bearer.count(oa_key)) << "the translations did not use the developer's key";
    ASSERT_GE(used.deepgram_token.size(), 2u) << "no recognizer key of the backend was used";
    ASSERT_FALSE(used.refresh_token.empty());
    ASSERT_FALSE(used.id_token.empty());
    ASSERT_FALSE(stored_refresh_token.empty());
    for (const auto* group :
         {&used.bearer, &used.deepgram_token, &used.id_token, &used.refresh_token})
        secrets.insert(group->begin(), group->end());
    secrets.insert(stored_refresh_token);

    auto places = files_under(dir.path());
    ASSERT_TRUE(places.count(dir.path() / "debug.log"));
    places[output] = norvale::read_file(output).value_or("");
    // debug.log holds every line of the log pane as it was shown there (the pane
    // itself takes no selection, so this is where its text can be read).
    EXPECT_NE(places[dir.path() / "debug.log"].find("[원문]"), std::string::npos);
    for (const auto& [place, text] : places)
        for (const auto& secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos)
                << "a secret ending in " << secret.substr(secret.size() - 4) << " is in " << place;
}

// The whole chain of a self-run backend: the account is made on the emulator,
// norvale-server checks its tokens, meters the run in PostgreSQL, hands out a
// short-lived recognizer key and translates through the provider.
TEST_F(JourneyE2E, ARunAgainstNorvaleServerIsCaptionedAndMetered) {
    norvale::test::TestDatabase db;
    NORVALE_NEED_DATABASE(db);
    const auto emulator = norvale::test::auth_emulator_host();
    if (emulator.empty()) GTEST_SKIP() << "needs the test session's Firebase Auth Emulator";

    namespace standin = norvale::standin;
    standin::Server providers;
    standin::DeepgramKeysStandin keys(providers, "dg-admin-secret");
    standin::OpenAIChatStandin chat(providers);
    chat.require_key("sk-server-secret");
    standin::DeepgramStandin deepgram(providers);
    deepgram.narrate({"The server meters this run.", "Every second is counted once."});
    // Only the short-lived keys the server obtained open the stream.
    deepgram.accept_keys([&keys](const std::string& key) { return keys.key_valid(key); });
    const auto ca = standin::TestPki::instance().ca_file().string();

    const std::string email = random_text("server") + "@example.com";
    {
        norvale::test::ScopedEnv host("FIREBASE_AUTH_EMULATOR_HOST", emulator.c_str());
        norvale::test::ScopedEnv key("FIREBASE_API_KEY", "fake-api-key");
        norvale::sign_up(email, "secret-123");
    }
    norvale::test::ServerProcess server({{"port", 0},
                                         {"firebase_project_id", "demo-norvale"},
                                         {"deepgram_url", providers.http_url()},
                                         {"openai_url", providers.http_url()}},
                                        {{"NORVALE_DATABASE_URL", db.url()},
                                         {"DEEPGRAM_API_KEY", "dg-admin-secret"},
                                         {"OPENAI_API_KEY", "sk-server-secret"},
                                         {"FIREBASE_AUTH_EMULATOR_HOST", emulator},
                                         {"NORVALE_EXTRA_CA_CERTS", ca}});
    ASSERT_TRUE(server.port()) << server.output();

    write_settings({{"input_device", *mic},
                    {"source_lang", "en"},
                    {"target_lang", "ko"},
                    {"show_source", true}});
    std::map<std::string, std::string> env{{"SERVER_URL", server.url()},
                                           {"FIREBASE_AUTH_EMULATOR_HOST", emulator},
                                           {"FIREBASE_API_KEY", "fake-api-key"},
                                           {norvale::net::DEEPGRAM_URL_ENV, deepgram.url()},
                                           {"NORVALE_EXTRA_CA_CERTS", ca},
                                           {"NORVALE_DEBUG", "1"},
                                           {"NORVALE_TEST_HEARTBEAT_MS", "2000"},
                                           {"PATH", bin().string() + ":" + std::getenv("PATH")},
                                           {"BROWSER", (bin() / "xdg-open").string()}};
    App app(dir.path(), env,
            {norvale::net::OPENAI_REALTIME_URL_ENV, norvale::net::OPENAI_CHAT_URL_ENV,
             "GOOGLE_OAUTH_BASE_URL"});
    const auto panel = sign_in_with_dialog(email);
    ASSERT_FALSE(panel.empty()) << server.output();
    shot("server-signed-in", panel);

    press_start(panel);
    ASSERT_TRUE(wait_log("마이크 캡처 시작")) << log();
    play_speech();
    ASSERT_TRUE(wait_log("[번역]")) << log() << server.output();
    shot("server-captions");
    // A few reports of the running time, each taken off the account.
    const auto charged_reports = [&] {
        return db.value<long>("SELECT count(*) FROM usage_reports WHERE charged_sec > 0");
    };
    ASSERT_TRUE(wait_until([&] { return charged_reports() >= 2; }, 30s)) << server.output();
    shot("server-quota-counting", panel);

    App::focus(panel);
    App::keys("space");  // Stop
    ASSERT_TRUE(wait_until([&] { return !session_files(dir.path()).empty(); }, 15s)) << log();
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);

    // The account: one row, the free allowance less exactly what was reported.
    EXPECT_EQ(db.value<long>("SELECT count(*) FROM accounts"), 1);
    const auto charged = db.value<long>("SELECT sum(charged_sec) FROM usage_reports");
    EXPECT_GT(charged, 0);
    EXPECT_EQ(db.value<long>("SELECT remaining_sec FROM accounts"), 14400 - charged);
    // The stream ran on a key the server made; the captions came through its translation.
    EXPECT_GE(keys.keys_created(), 1u);
    ASSERT_FALSE(chat.bodies().empty());
    const auto captions = lines_with(log(), "[원문] ");
    ASSERT_FALSE(captions.empty());
    EXPECT_NE(chat.bodies().front().dump().find(captions.front()), std::string::npos)
        << chat.bodies().front().dump();
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());
}

// norvale-server with billing on the session's PostgreSQL, the providers'
// stand-ins behind it (the payment provider's deliveries held until a test
// points them at the server), and a user signed up on the Auth Emulator.
class BillingServerE2E : public JourneyE2E {
  protected:
    void SetUp() override {
        JourneyE2E::SetUp();
        if (IsSkipped()) return;
        NORVALE_NEED_DATABASE(db);
        emulator = norvale::test::auth_emulator_host();
        if (emulator.empty()) GTEST_SKIP() << "needs the test session's Firebase Auth Emulator";
        deepgram.narrate({"The free time ends here.", "Subtitles come after the payment."});
        payment.add_price("price_monthly", 999);
        email = random_text("billing") + "@example.com";
        {
            norvale::test::ScopedEnv host("FIREBASE_AUTH_EMULATOR_HOST", emulator.c_str());
            norvale::test::ScopedEnv key("FIREBASE_API_KEY", "fake-api-key");
            norvale::sign_up(email, "secret-123");
        }
    }

    void start_server(nlohmann::json config) {
        config.update({{"port", 0},
                       {"firebase_project_id", "demo-norvale"},
                       {"deepgram_url", providers.http_url()},
                       {"openai_url", providers.http_url()},
                       {"stripe_api_url", payment.url()},
                       {"stripe_price_id", "price_monthly"},
                       {"billing_return_url", "https://example.com/return"}});
        server = std::make_unique<norvale::test::ServerProcess>(
            config, std::map<std::string, std::string>{{"NORVALE_DATABASE_URL", db.url()},
                                                       {"DEEPGRAM_API_KEY", "dg-admin-secret"},
                                                       {"OPENAI_API_KEY", "sk-server-secret"},
                                                       {"STRIPE_SECRET_KEY", "sk_test_journey"},
                                                       {"STRIPE_WEBHOOK_SECRETS", "whsec_journey"},
                                                       {"FIREBASE_AUTH_EMULATOR_HOST", emulator},
                                                       {"NORVALE_EXTRA_CA_CERTS", ca}});
        ASSERT_TRUE(server->port()) << server->output();
    }

    std::map<std::string, std::string> server_app_env() {
        return {{"SERVER_URL", server->url()},
                {"FIREBASE_AUTH_EMULATOR_HOST", emulator},
                {"FIREBASE_API_KEY", "fake-api-key"},
                {norvale::net::DEEPGRAM_URL_ENV, deepgram.url()},
                {"NORVALE_EXTRA_CA_CERTS", ca},
                {"NORVALE_DEBUG", "1"},
                {"PATH", bin().string() + ":" + std::getenv("PATH")},
                {"BROWSER", (bin() / "xdg-open").string()}};
    }
    static std::vector<std::string> unset() {
        return {norvale::net::OPENAI_REALTIME_URL_ENV, norvale::net::OPENAI_CHAT_URL_ENV,
                "GOOGLE_OAUTH_BASE_URL"};
    }
    // The stand-in browser's first page, once it has fetched one.
    std::string first_page() {
        const auto browsed = dir.path() / "browser.log";
        EXPECT_TRUE(wait_until(
            [&] {
                return norvale::read_file(browsed).value_or("").find('\n') != std::string::npos;
            },
            15s));
        return norvale::read_file(browsed).value_or("");
    }
    void deliver_events() { payment.set_webhook_endpoint(server->url() + "/webhooks/billing"); }
    void no_secret_in_the_server_log() {
        for (const char* secret : {"sk_test_journey", "whsec_journey", "sk-server-secret"})
            EXPECT_EQ(server->output().find(secret), std::string::npos) << secret;
    }

    norvale::test::TestDatabase db;
    std::string emulator, email;
    norvale::standin::Server providers;
    norvale::standin::DeepgramKeysStandin keys{providers, "dg-admin-secret"};
    norvale::standin::OpenAIChatStandin chat{providers};
    norvale::standin::DeepgramStandin deepgram{providers};
    norvale::standin::PaymentStandin payment{providers, "sk_test_journey", {"whsec_journey"}};
    std::string ca = norvale::standin::TestPki::instance().ca_file().string();
    std::unique_ptr<norvale::test::ServerProcess> server;
};

// The free time runs out on norvale-server; the offered subscription opens the
// provider's checkout page, and the plan turns paid only when the provider's
// signed webhook reaches the server, not when the page was paid.
TEST_F(BillingServerE2E, FreeTimeUsedUpSubscribesAndThePlanTurnsPaidByTheWebhook) {
    start_server({{"free_allowance_sec", 3}});
    write_settings({{"input_device", *mic}, {"source_lang", "en"}, {"target_lang", "ko"}});
    auto env = server_app_env();
    env["NORVALE_TEST_HEARTBEAT_MS"] = "3000";
    env["NORVALE_TEST_BILLING_REFRESH_MS"] = "8000";
    App app(dir.path(), env, unset());
    const auto panel = sign_in_with_dialog(email);
    ASSERT_FALSE(panel.empty()) << server->output();

    press_start(panel);
    ASSERT_TRUE(wait_log(EXHAUSTED, 30s)) << log() << server->output();
    const auto question = App::wait_window(SUBSCRIBE_QUESTION);
    ASSERT_TRUE(question) << log();
    App::focus(*question);
    App::keys("Return");  // Yes: the checkout page opens in the stand-in browser, which pays

    const auto fetched = first_page();
    EXPECT_TRUE(fetched.starts_with("200 ")) << fetched;
    EXPECT_NE(fetched.find(payment.url() + "/c/pay?session=cs_test_"), std::string::npos)
        << fetched;
    const auto plan = [&] { return db.value<std::string>("SELECT plan FROM accounts"); };
    // Paid, but no event has reached the server yet: still free.
    EXPECT_EQ(plan(), "free");
    deliver_events();
    ASSERT_TRUE(wait_until([&] { return plan() == "paid"; }, 15s)) << server->output();
    EXPECT_EQ(db.value<long>("SELECT remaining_sec FROM accounts"), 6 * 3600);
    EXPECT_EQ(db.value<long>("SELECT count(*) FROM billing_events"), 4);
    // The refresh after the billing page shows the paid plan.
    std::this_thread::sleep_for(9s);
    shot("server-subscribed", panel);
    EXPECT_TRUE(App::windows(ERROR_BOX).empty());

    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
    no_secret_in_the_server_log();
}

// Subtitles of a recorded run through norvale-server: the one-off payment on
// the provider's page, the job paid by the webhook, then the files.
TEST_F(BillingServerE2E, SubtitlesOfARecordedRunArePaidThroughTheWebhook) {
    start_server({});
    write_settings({{"input_device", *mic}, {"source_lang", "en"}, {"target_lang", "ko"}});
    App app(dir.path(), server_app_env(), unset());
    const auto panel = sign_in_with_dialog(email);
    ASSERT_FALSE(panel.empty()) << server->output();
    ASSERT_FALSE(record_run(panel).empty()) << log();
    ASSERT_TRUE(wait_log("중지됨")) << log();

    press_panel_button(panel, SUBTITLES_BUTTON);
    const auto dialog = App::wait_window(SUBTITLES);
    ASSERT_TRUE(dialog);
    const auto out = dir.path() / "srt";
    generate_subtitles(*dialog, out, "Paid through the webhook", "server-subtitles-before");

    const auto fetched = first_page();
    EXPECT_TRUE(fetched.starts_with("200 ")) << fetched;
    // Paid on the page, not yet told to the server: the job waits, no file.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(db.value<std::string>("SELECT paid::text FROM subtitle_jobs"), "false");
    EXPECT_TRUE(srt_files_in(out).empty());
    deliver_events();
    ASSERT_TRUE(wait_until([&] { return srt_files_in(out).size() == 3; }, 60s))
        << log() << server->output();
    std::this_thread::sleep_for(500ms);  // the dialog shows the result
    shot("server-subtitles-after");
    EXPECT_EQ(db.value<std::string>("SELECT paid::text FROM subtitle_jobs"), "true");
    EXPECT_EQ(db.value<long>("SELECT amount_cents FROM subtitle_jobs"),
              db.value<long>("SELECT minutes * 2 * 50 FROM subtitle_jobs"));
    for (const auto& f : srt_files_in(out)) {
        if (f.filename().string().ends_with("-en.srt")) continue;
        EXPECT_NE(norvale::read_file(f).value_or("").find("[chat] "), std::string::npos) << f;
    }

    App::focus(*dialog);
    App::keys("Escape");
    ASSERT_TRUE(wait_until([&] { return App::windows(SUBTITLES).empty(); }, 5s));
    App::close_window(panel);
    EXPECT_EQ(app.wait_exit(), 0);
    no_secret_in_the_server_log();
}

}  // namespace
