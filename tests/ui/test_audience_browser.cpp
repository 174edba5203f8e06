// The audience page on a phone: headless Chromium at 390x844 opens the address
// read back from the QR code, a viewer picks a language with the keyboard and
// switches the source line and dark mode by tapping, while the test feeds
// captions in three languages. Chromium is driven over its DevTools pipe.
// NORVALE_SHOT_DIR keeps the pictures (one language light, one dark, and
// the reconnecting state).
#include <gtest/gtest.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/devtools_browser.h"
#include "tests/support/qr_decode.h"
#include "tests/support/temp_dir.h"
#include "ui/audience_page.h"
#include "ui/qr_code.h"

namespace norvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Browser;
using test::js_string;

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

// Chromium as a phone: 390x844, touch.
void phone_sized(Browser& browser) {
    ASSERT_TRUE(browser.running()) << "chromium is missing (scripts/setup.sh installs it)";
    ASSERT_TRUE(browser.attach());
    ASSERT_TRUE(
        browser
            .call("Emulation.setDeviceMetricsOverride",
                  {{"width", 390}, {"height", 844}, {"deviceScaleFactor", 1}, {"mobile", true}})
            .is_object());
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
    ASSERT_NO_FATAL_FAILURE(phone_sized(browser));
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

// A translation streaming in grows its line on the phone, in place; a phone
// that joins half-way sees the text so far.
TEST(AudienceBrowser, AStreamedTranslationGrowsInPlace) {
    test::TempDir dir;
    std::filesystem::path shots = dir.path();
    if (const char* d = std::getenv("NORVALE_SHOT_DIR"); d && *d) shots = d;
    PageStyle style;
    style.source = true;
    auto page = std::make_unique<AudiencePage>(net::NetInterface{"lo", "127.0.0.1", true}, 0,
                                               std::vector<std::string>{"en"}, style);
    page->add_line("en", KOREAN[0], CAPTIONS.at("en")[0]);
    page->add_line("en", KOREAN[1], "Today I", 7, true);

    Browser browser(dir.path() / "profile");
    ASSERT_NO_FATAL_FAILURE(phone_sized(browser));
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", page->url()}}).is_object());
    const auto latest = [](const std::string& text) {
        return "document.querySelector('.latest .tr').textContent === " + js_string(text) +
               " && document.querySelectorAll('.pair').length === 2";
    };
    ASSERT_TRUE(browser.wait_for(latest("Today I"))) << browser.eval("document.body.innerText");
    page->grow("en", 7, "Today I will show you", true);
    ASSERT_TRUE(browser.wait_for(latest("Today I will show you")))
        << browser.eval("document.body.innerText");
    EXPECT_TRUE(browser.screenshot().save(
        QString::fromStdString((shots / "audience_page_growing.png").string())));

    ASSERT_TRUE(browser.call("Page.reload").is_object());  // joins half-way
    ASSERT_TRUE(browser.wait_for(latest("Today I will show you")));
    page->grow("en", 7, CAPTIONS.at("en")[1], false);
    ASSERT_TRUE(browser.wait_for(latest(CAPTIONS.at("en")[1])))
        << browser.eval("document.body.innerText");
}

}  // namespace
}  // namespace norvale
