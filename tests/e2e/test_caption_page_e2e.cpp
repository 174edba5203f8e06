// The caption page in the real program: a remembered port serves the page as
// soon as the panel opens, the panel's row shows its address, a UI-language
// switch (a new panel replacing the old one) keeps serving on the same port,
// and closing the program frees it. Screenshots of the panel's row go to
// NORVALE_SHOT_DIR when it is set.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "net/sse_server.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/http_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace norvale::e2e;
using norvale::test::HttpProbe;

// The page's answer to GET /, or 0 when nothing answers.
int page_status(unsigned short port) {
    HttpProbe p(port);
    if (!p.connected() || !p.get("/", "127.0.0.1:" + std::to_string(port))) return 0;
    p.read_all(std::chrono::seconds(2));
    return p.status();
}

class CaptionPageE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's X display";
        ASSERT_FALSE(standin.env().empty()) << "norvale-standin did not start";
        port = norvale::net::SseServer(0, {}).port();
        std::ofstream(dir.path() / "settings.json")
            << nlohmann::json{{"caption_page_port", port}}.dump();
    }

    static void shot(const std::string& name, const std::string& window) {
        const char* folder = std::getenv("NORVALE_SHOT_DIR");
        if (!folder || !*folder) return;
        EXPECT_TRUE(App::screenshot(std::filesystem::path(folder) / (name + ".png"), window));
    }

    StandIn standin;
    norvale::test::TempDir dir;
    unsigned short port = 0;
};

TEST_F(CaptionPageE2E, ServedFromTheStartThroughALanguageSwitchUntilTheProgramEnds) {
    auto env = standin.env();
    env["SERVER_URL"] = "";  // no backend: the focus order stays the same every time
    App app(dir.path(), env);
    const auto panel = sign_in_with_dialog("page@example.com");
    ASSERT_FALSE(panel.empty());
    ASSERT_TRUE(wait_until([&] { return page_status(port) == 200; }, 10s));
    shot("caption_page_panel_ko", panel);

    // A viewer watching while the panel is replaced reconnects to the new one.
    App::focus(panel);
    App::keys("Tab Down");  // from the sign-out button to the UI language: English
    const auto english = App::wait_window(ENGLISH_PANEL);
    ASSERT_TRUE(english);
    EXPECT_TRUE(wait_until([&] { return page_status(port) == 200; }, 10s));
    shot("caption_page_panel_en", *english);

    App::close_window(*english);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(page_status(port), 0);
    const auto settings =
        nlohmann::json::parse(std::ifstream(dir.path() / "settings.json"), nullptr, false);
    EXPECT_EQ(settings.value("caption_page_port", -1), port);
}

}  // namespace
