// The real program under the test session's X display, with norvale-standin
// serving the identity service, driven by keys like a person would.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fileio.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* const KOREAN_PANEL = "Norvale 1.0.0 – 실시간 번역 자막";
const char* const ENGLISH_PANEL = "Norvale 1.0.0 – Live Translated Captions";
const char* const DIALOG = "Norvale 로그인";

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int stdout_fd = -1) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// norvale-standin for the whole test program; its exports point the app at it.
class StandIn {
  public:
    StandIn() {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = spawn({NORVALE_STANDIN_EXE}, {}, out[1]);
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
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_) std::fclose(reader_);
    }
    const std::map<std::string, std::string>& env() const { return env_; }

  private:
    pid_t pid_ = -1;
    FILE* reader_ = nullptr;
    std::map<std::string, std::string> env_;
};

// Started on first use, stopped when the test program's tests are over (it
// shares the program's output, so it must not outlive it).
class StandInEnvironment : public ::testing::Environment {
  public:
    StandIn& get() {
        if (!standin_) standin_ = std::make_unique<StandIn>();
        return *standin_;
    }
    void TearDown() override { standin_.reset(); }

  private:
    std::unique_ptr<StandIn> standin_;
};

auto* const standin_environment =
    static_cast<StandInEnvironment*>(::testing::AddGlobalTestEnvironment(new StandInEnvironment));

StandIn& standin() {
    return standin_environment->get();
}

class App {
  public:
    explicit App(const std::filesystem::path& app_dir) {
        auto env = standin().env();
        env["NORVALE_APP_DIR"] = app_dir.string();
        // No backend: the quota fetch fails at once and the billing button stays
        // hidden, so the keys below meet the same focus order every time.
        env["SERVER_URL"] = "";
        pid_ = spawn({NORVALE_EXE}, env);
    }
    ~App() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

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
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            const auto ids = windows(title);
            if (!ids.empty()) return ids.front();
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    static void focus(const std::string& window) { run("xdotool windowfocus --sync " + window); }
    static void keys(const std::string& keys) { run("xdotool key --delay 30 " + keys); }
    static void type(const std::string& text) { run("xdotool type --delay 20 '" + text + "'"); }
    static void close_window(const std::string& window) {
        run(std::string(NORVALE_X11_CLOSE) + " " + window);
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

class StartupE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X display";
        ASSERT_FALSE(standin().env().empty()) << "norvale-standin did not start";
    }

    // Signs in through the dialog; returns the panel's window.
    static std::string sign_in_with_dialog(const std::string& email) {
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

    norvale::test::TempDir dir;
};

TEST_F(StartupE2E, SignInThenTheNextStartSignsInByItself) {
    {
        App app(dir.path());
        const auto panel = sign_in_with_dialog("first@example.com");
        ASSERT_FALSE(panel.empty());
        EXPECT_TRUE(App::windows(DIALOG).empty());
        App::focus(panel);
        App::keys(
            "Tab Tab Tab Tab Down");  // sign-out, UI language, microphone, refresh, spoken language
        App::close_window(panel);
        EXPECT_EQ(app.wait_exit(), 0);
    }
    const auto settings =
        nlohmann::json::parse(norvale::read_file(dir.path() / "settings.json").value_or("{}"));
    EXPECT_EQ(settings.value("source_lang", ""), "en");  // the widgets' values, saved at close
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "auth.json"));

    App again(dir.path());
    const auto panel = App::wait_window(KOREAN_PANEL);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(App::windows(DIALOG).empty());
    App::close_window(*panel);
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(StartupE2E, CancellingTheDialogEndsWithCodeZero) {
    App app(dir.path());
    const auto dialog = App::wait_window(DIALOG);
    ASSERT_TRUE(dialog);
    App::focus(*dialog);
    App::keys("Escape");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(App::windows("Norvale 1.0.0").empty());
}

TEST_F(StartupE2E, SignOutShowsTheDialogOverTheOldPanelAndCancelEnds) {
    App app(dir.path());
    const auto panel = sign_in_with_dialog("out@example.com");
    ASSERT_FALSE(panel.empty());
    App::focus(panel);
    App::keys("space");  // the sign-out button has the focus first
    const auto dialog = App::wait_window(DIALOG);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(App::windows(KOREAN_PANEL).empty());  // still open behind the dialog
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "auth.json"));
    App::focus(*dialog);
    App::keys("Escape");
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(StartupE2E, LanguageSwitchReplacesThePanelWithoutSigningIn) {
    App app(dir.path());
    const auto panel = sign_in_with_dialog("lang@example.com");
    ASSERT_FALSE(panel.empty());
    App::focus(panel);
    App::keys("Tab Down");  // the UI-language box: English
    const auto english = App::wait_window(ENGLISH_PANEL);
    ASSERT_TRUE(english);
    const auto until = Clock::now() + 5s;
    while (!App::windows(KOREAN_PANEL).empty() && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(App::windows(KOREAN_PANEL).empty());
    EXPECT_TRUE(App::windows(DIALOG).empty());
    EXPECT_TRUE(app.running());
    App::close_window(*english);
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
