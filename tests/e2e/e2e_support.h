#pragma once
// The pieces of the end-to-end tests: processes spawned with their own
// environment, norvale-standin and the real program under the test session's
// X display, keys through xdotool, and screenshots.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvale::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const char* const KOREAN_PANEL = "Norvale 1.0.0 – 실시간 번역 자막";
inline const char* const ENGLISH_PANEL = "Norvale 1.0.0 – Live Translated Captions";
inline const char* const DIALOG = "Norvale 로그인";

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// `env` overrides the inherited environment; names in `drop` are left out.
inline pid_t spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, int stdout_fd = -1,
                   const std::vector<std::string>& drop = {}, int stderr_fd = -1) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        if (!env.count(name) && std::find(drop.begin(), drop.end(), name) == drop.end())
            entries.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (std::find(drop.begin(), drop.end(), k) == drop.end()) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls `done` until it holds or `bound` passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// norvale-standin with `args`; its exports point the app at it.
class StandIn {
  public:
    explicit StandIn(std::vector<std::string> args = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        args.insert(args.begin(), NORVALE_STANDIN_EXE);
        pid_ = spawn(args, {}, out[1]);
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[1024];
        while (f && std::fgets(line, sizeof line, f)) {
            std::string s(line);
            if (s.starts_with("# ready")) break;
            if (!s.starts_with("export ")) continue;
            s = s.substr(7);
            const auto eq = s.find('=');
            env_[s.substr(0, eq)] = s.substr(eq + 1, s.find_last_not_of("\r\n") - eq);
        }
        reader_ = f;
    }
    ~StandIn() {
        stop();
        if (reader_) std::fclose(reader_);
    }
    // Ends the stand-in and waits for it (it writes its --record file on the way out).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    const std::map<std::string, std::string>& env() const { return env_; }

  private:
    pid_t pid_ = -1;
    FILE* reader_ = nullptr;
    std::map<std::string, std::string> env_;
};

class App {
  public:
    // `output`, when given, receives the program's stdout and stderr.
    App(const std::filesystem::path& app_dir, std::map<std::string, std::string> env,
        const std::vector<std::string>& drop = {}, const std::filesystem::path& output = {}) {
        env["NORVALE_APP_DIR"] = app_dir.string();
        const int fd = output.empty() ? -1
                                      : ::open(output.c_str(),
                                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = spawn({NORVALE_EXE}, env, fd, drop, fd);
        if (fd >= 0) ::close(fd);
    }
    // Ended as a desktop session ends it; killed only when that does not work,
    // since a program killed inside a device probe leaves JACK's shared
    // metadata database locked for every later one.
    ~App() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGTERM);
            if (wait_exit(15s)) return;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Visible windows whose title matches, now.
    static std::vector<std::string> windows(const std::string& title) {
        std::vector<std::string> ids;
        const auto out = run("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
        size_t pos = 0;
        while (pos < out.size()) {
            const auto end = out.find('\n', pos);
            if (end > pos) ids.push_back(out.substr(pos, end - pos));
            pos = end == std::string::npos ? out.size() : end + 1;
        }
        return ids;
    }

    static std::optional<std::string> wait_window(const std::string& title,
                                                  std::chrono::milliseconds bound = 15s) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                const auto ids = windows(title);
                if (!ids.empty()) found = ids.front();
                return found.has_value();
            },
            bound);
        return found;
    }

    static void focus(const std::string& window) { run("xdotool windowfocus --sync " + window); }
    static void keys(const std::string& keys) { run("xdotool key --delay 30 " + keys); }
    static void type(const std::string& text) { run("xdotool type --delay 20 '" + text + "'"); }
    static void close_window(const std::string& window) {
        run(std::string(NORVALE_X11_CLOSE) + " " + window);
    }
    // A PNG of the whole screen, or of `window`.
    static bool screenshot(const std::filesystem::path& file, const std::string& window = {}) {
        std::filesystem::create_directories(file.parent_path());
        return std::system((std::string(NORVALE_X11_SHOT) + " '" + file.string() + "' " + window)
                               .c_str()) == 0;
    }

    // The exit code, or nothing when the program still runs after `bound`.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = 10s) {
        const auto until = Clock::now() + bound;
        while (!exit_code_ && Clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

    bool running() { return !wait_exit(0ms); }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Signs in through the dialog; returns the panel's window.
inline std::string sign_in_with_dialog(const std::string& email) {
    const auto dialog = App::wait_window(DIALOG);
    EXPECT_TRUE(dialog);
    if (!dialog) return {};
    App::focus(*dialog);
    App::type(email);
    App::keys("Tab");
    App::type("secret-123");
    App::keys("Return");
    const auto panel = App::wait_window(KOREAN_PANEL);
    EXPECT_TRUE(panel);
    return panel.value_or("");
}

}  // namespace norvale::e2e
