#pragma once
// Headless Chromium driven over its DevTools pipe, for tests that need a real
// browser to act as a viewer does (keys, taps, a phone's screen size).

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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvale::test {

using namespace std::chrono_literals;

// Chromium with --remote-debugging-pipe: DevTools messages are JSON texts
// ending in a NUL byte, read by the browser on fd 3 and written on fd 4.
class Browser {
    using json = nlohmann::json;
    using Clock = std::chrono::steady_clock;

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
    bool wait_for(const std::string& condition,
                  std::chrono::seconds bound = std::chrono::seconds(20)) {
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

// `s` as a JavaScript string literal.
inline std::string js_string(const std::string& s) {
    return nlohmann::json(s).dump();
}

}  // namespace norvale::test
