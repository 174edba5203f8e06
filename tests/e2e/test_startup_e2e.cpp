// The real program under the test session's X display, with norvale-standin
// serving the identity service, driven by keys like a person would.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/fileio.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace norvale::e2e;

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

// No backend: the quota fetch fails at once and the billing button stays
// hidden, so the keys below meet the same focus order every time.
std::map<std::string, std::string> app_env() {
    auto env = standin().env();
    env["SERVER_URL"] = "";
    return env;
}

class StartupE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X display";
        ASSERT_FALSE(standin().env().empty()) << "norvale-standin did not start";
    }

    norvale::test::TempDir dir;
};

TEST_F(StartupE2E, SignInThenTheNextStartSignsInByItself) {
    {
        App app(dir.path(), app_env());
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

    App again(dir.path(), app_env());
    const auto panel = App::wait_window(KOREAN_PANEL);
    ASSERT_TRUE(panel);
    EXPECT_TRUE(App::windows(DIALOG).empty());
    App::close_window(*panel);
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(StartupE2E, CancellingTheDialogEndsWithCodeZero) {
    App app(dir.path(), app_env());
    const auto dialog = App::wait_window(DIALOG);
    ASSERT_TRUE(dialog);
    App::focus(*dialog);
    App::keys("Escape");
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(App::windows("Norvale 1.0.0").empty());
}

// The desktop session ending (or `kill`) ends the program as closing it does:
// exit code 0 and the panel's settings saved, at the dialog as at the panel.
TEST_F(StartupE2E, ATerminationSignalEndsTheProgramAsClosingItDoes) {
    {
        App app(dir.path(), app_env());
        ASSERT_TRUE(App::wait_window(DIALOG));
        app.signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(), 0);
    }
    App app(dir.path(), app_env());
    const auto panel = sign_in_with_dialog("term@example.com");
    ASSERT_FALSE(panel.empty());
    App::focus(panel);
    App::keys("Tab Tab Tab Tab Down");  // the spoken language, as above
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0);
    const auto settings =
        nlohmann::json::parse(norvale::read_file(dir.path() / "settings.json").value_or("{}"));
    EXPECT_EQ(settings.value("source_lang", ""), "en");
}

TEST_F(StartupE2E, SignOutShowsTheDialogOverTheOldPanelAndCancelEnds) {
    App app(dir.path(), app_env());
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
    App app(dir.path(), app_env());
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

// A backend that takes connections and never answers: the panel's quota and
// update calls wait on it when the program is told to end. The end cancels them:
// the program returns from main with code 0 at once, not after the calls' 30 s
// time-out (the bound leaves room for a busy machine; the goal of two seconds
// is far inside it).
TEST_F(StartupE2E, EndsAtOnceWhileABackendCallHangs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto env = app_env();
    env["SERVER_URL"] = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    App app(dir.path(), env);
    const auto panel = sign_in_with_dialog("hang@example.com");
    ASSERT_FALSE(panel.empty());
    // The quota call is under way: its connection waits in the listen queue.
    ASSERT_TRUE(wait_until(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        },
        10s));
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    app.signal(SIGTERM);
    const auto code = app.wait_exit(20s);
    const auto took = Clock::now() - asked;
    ::close(fd);
    ASSERT_TRUE(code) << "still running 20 s after SIGTERM";
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
}

}  // namespace
