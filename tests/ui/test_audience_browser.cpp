// The audience page on a phone: headless Chromium at 390x844 opens the address
// read back from the QR code, a viewer picks a language with the keyboard and
// switches the source line and dark mode by tapping, while the test feeds
// captions in three languages. Chromium is driven over its DevTools pipe.
// NORVALE_SHOT_DIR keeps the pictures (one language light, one dark, and
// the reconnecting state).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/qr_decode.h"
#include "tests/support/temp_dir.h"
#include "ui/audience_page.h"
#include "ui/qr_code.h"

extern char** environ;

namespace norvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Chromium with --remote-debugging-pipe: DevTools messages are JSON texts
// ending in a NUL byte, read by the browser on fd 3 and written on fd 4.
class Browser {
  public:
    explicit Browser(const std::filesystem::path& profile) {
        const auto exe = QStandardPaths::findExecutable("chromium").toStdString();
        if (exe.empty()) return;
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        // Far above 3 and 4, so dup2 onto them always makes a fresh descriptor.
        const int child_in = ::fcntl(to[0], F_DUPFD_CLOEXEC, 10);
        const int child_out = ::fcntl(from[1], F_DUPFD_CLOEXEC, 10);
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
        std::vector<std::string> args = {exe,
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--hide-scrollbars",
                                         "--window-size=390,844",
                                         "--user-data-dir=" + profile.string(),
                                         "--remote-debugging-pipe",
                                         "about:blank"};
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, child_in, 3);
        ::posix_spawn_file_actions_adddup2(&actions, child_out, 4);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(child_in);
        ::close(child_out);
    }

    ~Browser() {
        if (pid_ > 0) {
            send("Browser.close", {}, false);
            ::close(to_);
            const auto until = Clock::now() + 10s;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        } else if (to_ >= 0) {
            ::close(to_);
        }
        if (from_ >= 0) ::close(from_);
    }

    bool running() const { return pid_ > 0; }

    // One command (to the attached page unless `to_page` is false) and its
    // answer's "result"; a JSON text "error: ..." when it failed.
    json call(const std::string& method, json params = json::object(), bool to_page = true) {
        const int id = send(method, std::move(params), to_page);
        const auto until = Clock::now() + 30s;
        for (;;) {
            for (auto end = buffer_.find('\0'); end != std::string::npos;
                 end = buffer_.find('\0')) {
                const auto message = json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (!message.is_object() || message.value("id", -1) != id) continue;  // events
                if (message.contains("error")) return "error: " + message["error"].dump();
                return message.value("result", json::object());
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "error: no answer to " + method;
            char chunk[65536];
            const auto n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return "error: the browser is gone";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Opens a page target and talks to it from now on.
    bool attach() {
        const auto targets = call("Target.getTargets", json::object(), false);
        if (!targets.is_object()) return false;
        for (const auto& t : targets["targetInfos"])
            if (t.value("type", "") == "page") {
                const auto attached = call("Target.attachToTarget",
                                           {{"targetId", t["targetId"]}, {"flatten", true}}, false);
                if (!attached.is_object()) return false;
                session_ = attached.value("sessionId", "");
                return !session_.empty();
            }
        return false;
    }

    // The value of a script expression in the page (awaited when a promise).
    json eval(const std::string& expression) {
        const auto r =
            call("Runtime.evaluate",
                 {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
        if (!r.is_object()) return r;
        if (r.contains("exceptionDetails")) return "error: " + r["exceptionDetails"].dump();
        return r["result"].value("value", json());
    }

    // Waits until `condition` (a script expression) holds in the page, also
    // across a navigation.
    bool wait_for(const std::string& condition, std::chrono::seconds bound = 20s) {
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            const auto v = eval(
                "new Promise((ok) => { const end = Date.now() + 2000;"
                " const tick = () => { let v = false; try { v = !!(" +
                condition +
                "); } catch (e) {}"
                " if (v || Date.now() > end) ok(v); else setTimeout(tick, 50); };"
                " tick(); })");
            if (v == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // A tap in the middle of the element `selector`.
    void tap(const std::string& selector) {
        const auto rect = eval("(() => { const r = document.querySelector('" + selector +
                               "').getBoundingClientRect();"
                               " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        ASSERT_TRUE(rect.is_array()) << selector << ": " << rect;
        for (const char* type : {"mousePressed", "mouseReleased"})
            call("Input.dispatchMouseEvent", {{"type", type},
                                              {"x", rect[0]},
                                              {"y", rect[1]},
                                              {"button", "left"},
                                              {"clickCount", 1}});
    }

    // A key pressed in the focused element.
    void key(const std::string& name, int code) {
        for (const char* type : {"rawKeyDown", "keyUp"})
            call("Input.dispatchKeyEvent",
                 {{"type", type}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", code}});
    }

    QImage screenshot() {
        const auto shot = call("Page.captureScreenshot", {{"format", "png"}});
        if (!shot.is_object()) return {};
        const auto data = shot.value("data", "");
        return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(data)), "PNG");
    }

  private:
    int send(const std::string& method, json params, bool to_page) {
        json message = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
        if (to_page && !session_.empty()) message["sessionId"] = session_;
        auto text = message.dump();
        text += '\0';
        std::size_t sent = 0;
        while (sent < text.size()) {
            const auto n = ::write(to_, text.data() + sent, text.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return next_id_;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 0;
    std::string buffer_, session_;
};

std::string js_string(const std::string& s) {
    return json(s).dump();
}

// The mean brightness of a band across the middle of `shot`, 0..255.
int brightness(const QImage& shot) {
    long sum = 0, n = 0;
    for (int y = shot.height() / 3; y < shot.height() / 3 + 20; ++y)
        for (int x = 0; x < shot.width(); ++x, ++n) sum += qGray(shot.pixel(x, y));
    return n ? static_cast<int>(sum / n) : -1;
}

const std::vector<std::string> KOREAN = {"안녕하세요 여러분, 만나서 반갑습니다.",
                                         "오늘은 실시간 번역 자막을 보여 드리겠습니다.",
                                         "이 자막은 휴대폰에서도 읽을 수 있습니다."};
const std::map<std::string, std::vector<std::string>> CAPTIONS = {
    {"en",
     {"Hello everyone, nice to meet you.", "Today I will show you live translated captions.",
      "You can read these captions on your phone too."}},
    {"de",
     {"Hallo zusammen, schön, euch zu sehen.", "Heute zeige ich euch live übersetzte Untertitel.",
      "Diese Untertitel könnt ihr auch auf dem Handy lesen."}},
    {"ja",
     {"皆さん、こんにちは。お会いできてうれしいです。",
      "今日はリアルタイム翻訳字幕をお見せします。", "この字幕はスマートフォンでも読めます。"}},
};

void feed(AudiencePage& page, std::size_t sentence) {
    for (const auto& [lang, lines] : CAPTIONS)
        page.add_line(lang, KOREAN[sentence], lines[sentence]);
}

std::string latest_is(const std::string& lang, std::size_t sentence) {
    return "document.querySelector('.latest .tr').textContent === " +
           js_string(CAPTIONS.at(lang)[sentence]);
}

TEST(AudienceBrowser, APhonePicksItsLanguageAndReadsItsCaptions) {
    test::TempDir dir;
    std::filesystem::path shots = dir.path();
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d) shots = d;

    // 127.0.0.1 stands for the room's interface.
    PageStyle style;
    style.source = false;
    auto page = std::make_unique<AudiencePage>(net::NetInterface{"lo", "127.0.0.1", true}, 0,
                                               std::vector<std::string>{"en", "de", "ja"}, style);
    const auto url = test::decode_qr(qr_code_image(page->url()));
    ASSERT_EQ(url, page->url());
    feed(*page, 0);
    feed(*page, 1);

    Browser browser(dir.path() / "profile");
    ASSERT_TRUE(browser.running()) << "chromium is missing (scripts/setup.sh installs it)";
    ASSERT_TRUE(browser.attach());
    ASSERT_TRUE(
        browser
            .call("Emulation.setDeviceMetricsOverride",
                  {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}})
            .is_object());
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", url}}).is_object());

    // Nothing chosen yet: the first language, every language by its own name.
    ASSERT_TRUE(browser.wait_for(latest_is("en", 1))) << browser.eval("document.body.innerText");
    EXPECT_EQ(browser.eval("[...document.querySelectorAll('#lang option')]"
                           ".map((o) => o.textContent)"),
              json({"English", "Deutsch", "日本語"}));
    EXPECT_EQ(browser.eval("document.getElementById('state').hidden"), true);

    // The viewer picks German with the keyboard on the picker.
    browser.eval("document.getElementById('lang').focus()");
    browser.key("ArrowDown", 40);
    ASSERT_TRUE(browser.wait_for(latest_is("de", 1))) << browser.eval("document.body.innerText");
    feed(*page, 2);  // live, over the open stream
    ASSERT_TRUE(browser.wait_for(latest_is("de", 2)));
    const auto text = browser.eval("document.body.innerText").get<std::string>();
    EXPECT_NE(text.find(CAPTIONS.at("de")[0]), std::string::npos);  // earlier ones above
    for (const auto& other : {"en", "ja"})
        for (const auto& line : CAPTIONS.at(other)) EXPECT_EQ(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(KOREAN[2]), std::string::npos);  // the source line is off
    // Large and whole on a phone: nothing wider than the screen, the latest line biggest.
    EXPECT_EQ(browser.eval("document.documentElement.scrollWidth <= 390"), true);
    const auto size_of = [&](const std::string& selector) {
        return browser
            .eval("parseFloat(getComputedStyle(document.querySelector('" + selector +
                  "')).fontSize)")
            .get<double>();
    };
    EXPECT_GE(size_of(".latest .tr"), 28.0);
    EXPECT_GE(size_of(".pair .tr"), 18.0);
    EXPECT_GE(size_of("#lang"), 16.0);  // a phone zooms into smaller form fields

    const QImage light = browser.screenshot();
    ASSERT_EQ(light.size(), QSize(390, 844));
    EXPECT_GT(brightness(light), 200);
    EXPECT_TRUE(
        light.save(QString::fromStdString((shots / "audience_page_de_light.png").string())));

    // The choice stays with the browser.
    ASSERT_TRUE(browser.call("Page.reload").is_object());
    ASSERT_TRUE(browser.wait_for(latest_is("de", 2) + " && document.getElementById('lang')"
                                                      ".value === 'de'"));

    // A phone in dark mode; Japanese, with the source line tapped on.
    browser.call(
        "Emulation.setEmulatedMedia",
        {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", "dark"}}})}});
    browser.eval("document.getElementById('lang').focus()");
    browser.key("ArrowDown", 40);
    ASSERT_TRUE(browser.wait_for(latest_is("ja", 2)));
    browser.tap("#src");
    ASSERT_TRUE(browser.wait_for("document.querySelector('.latest .src').offsetHeight > 0"));
    EXPECT_EQ(browser.eval("document.querySelector('.latest .src').textContent"), KOREAN[2]);
    EXPECT_EQ(browser.eval("document.documentElement.classList.contains('dark')"), true);
    const QImage dark = browser.screenshot();
    ASSERT_EQ(dark.size(), QSize(390, 844));
    EXPECT_LT(brightness(dark), 60);
    EXPECT_TRUE(dark.save(QString::fromStdString((shots / "audience_page_ja_dark.png").string())));

    // A long talk: earlier lines scroll away above, the latest stays in sight.
    for (int n = 1; n <= 15; ++n)
        page->add_line("ja", "문장 " + std::to_string(n), "文 " + std::to_string(n));
    ASSERT_TRUE(browser.wait_for("document.querySelector('.latest .tr').textContent === '文 15'"));
    EXPECT_EQ(browser.eval("(() => { const r = document.querySelector('.latest')"
                           ".getBoundingClientRect();"
                           " return r.top > 0 && r.bottom <= innerHeight; })()"),
              true);
    EXPECT_EQ(browser.eval("document.getElementById('log').scrollTop > 0"), true);

    // The switch beats the system's choice.
    browser.tap("#theme");
    EXPECT_TRUE(browser.wait_for("!document.documentElement.classList.contains('dark')"));

    // Japanese leaves the run: the open page offers what is left and moves on.
    page->set_langs({"en", "de"});
    ASSERT_TRUE(browser.wait_for(latest_is("en", 2)));
    EXPECT_EQ(browser.eval("[...document.querySelectorAll('#lang option')]"
                           ".map((o) => o.textContent)"),
              json({"English", "Deutsch"}));

    // The page goes away: the phone says it is reconnecting and keeps what it shows.
    page.reset();
    EXPECT_TRUE(browser.wait_for("!document.getElementById('state').hidden"));
    EXPECT_EQ(browser.eval(latest_is("en", 2)), true);
    EXPECT_TRUE(browser.screenshot().save(
        QString::fromStdString((shots / "audience_page_reconnecting.png").string())));
}

}  // namespace
}  // namespace norvale
