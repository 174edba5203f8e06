// The audience page over loopback (127.0.0.2 stands for the room's interface):
// its address with a fresh token, the page, and each viewer getting the
// captions of the language it asked for.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/http_probe.h"
#include "ui/audience_page.h"

namespace norvale {
namespace {

using test::HttpProbe;

const net::NetInterface ROOM{"lo", "127.0.0.2", true};

std::string path_of(const std::string& url) {
    return url.substr(url.find('/', std::string("http://").size()));
}

std::string host_of(const AudiencePage& page) {
    const auto url = page.url();
    const auto start = std::string("http://").size();
    return url.substr(start, url.find('/', start) - start);
}

std::unique_ptr<HttpProbe> open(AudiencePage& page, const std::string& target) {
    auto p = std::make_unique<HttpProbe>(page.server().port(), ROOM.address);
    p->get(path_of(page.url()) + target, host_of(page));
    return p;
}

std::string translated(const HttpProbe::Event& e) {
    return nlohmann::json::parse(e.data).value("translated", "");
}

TEST(AudiencePage, EachViewerGetsItsLanguageUnderTheTokenOfThisStart) {
    auto page =
        std::make_unique<AudiencePage>(ROOM, 0, std::vector<std::string>{"ko", "en"}, PageStyle{});
    const auto port = page->server().port();
    EXPECT_TRUE(std::regex_match(page->url(), std::regex("http://127\\.0\\.0\\.2:" +
                                                         std::to_string(port) + "/[0-9a-f]{32}/")))
        << page->url();

    auto html = open(*page, "?lang=en");
    html->read_all();
    EXPECT_EQ(html->status(), 200);
    EXPECT_NE(html->head().find("Content-Security-Policy: " + audience_page_policy()),
              std::string::npos);
    EXPECT_NE(html->body().find("<option value=\"en\">English</option>"), std::string::npos);

    auto en = open(*page, "events?lang=en");
    auto ko = open(*page, "events");  // no language asked for: the caption language
    auto fr = open(*page, "events?lang=fr");
    // What is shown, then the languages on offer.
    ASSERT_TRUE(en->wait_events(2));
    ASSERT_TRUE(ko->wait_events(2));
    fr->read_all();
    EXPECT_EQ(fr->status(), 404);
    EXPECT_EQ(en->events()[0].name, "state");
    EXPECT_EQ(en->events()[1].name, "langs");

    page->add_line("en", "안녕하세요", "Hello");
    page->add_line("ko", "Hi", "안녕");
    page->add_line("fr", "x", "Bonjour");  // not in the run: nowhere
    page->set_partial("en", "다음");
    page->set_partial("ko", "다음");
    page->set_partial("fr", "다음");  // not in the run: nowhere
    ASSERT_TRUE(en->wait_events(4));
    ASSERT_TRUE(ko->wait_events(4));
    EXPECT_EQ(en->events()[2].name, "line");
    EXPECT_EQ(translated(en->events()[2]), "Hello");
    EXPECT_EQ(translated(ko->events()[2]), "안녕");
    EXPECT_EQ(en->events()[3].name, "partial");
    EXPECT_EQ(ko->events()[3].name, "partial");
    EXPECT_EQ(en->data().find("Bonjour"), std::string::npos);
    EXPECT_EQ(en->data().find("안녕\""), std::string::npos);

    // A new start: the old address is dead, the new one serves what is shown now.
    const auto old_url = page->url();
    page.reset();
    page = std::make_unique<AudiencePage>(ROOM, port, std::vector<std::string>{"ko", "en"},
                                          PageStyle{});
    EXPECT_NE(page->url(), old_url);
    HttpProbe stale(port, ROOM.address);
    stale.get(path_of(old_url) + "events?lang=en", host_of(*page));
    stale.read_all();
    EXPECT_EQ(stale.status(), 404);
    EXPECT_THROW(AudiencePage(ROOM, 0, {}, PageStyle{}), std::invalid_argument);
}

// The run's languages change while pages are open.
TEST(AudiencePage, LanguagesChangeWhilePagesAreOpen) {
    AudiencePage page(ROOM, 0, {"ko", "en"}, PageStyle{});
    page.add_line("ko", "Hi", "안녕");
    auto en = open(page, "events?lang=en");
    ASSERT_TRUE(en->wait_events(2));

    page.set_langs({"ko", "de", "ko"});
    EXPECT_EQ(page.langs(), (std::vector<std::string>{"ko", "de"}));
    // The open page on a dropped language hears what is offered now.
    ASSERT_TRUE(en->wait_events(3));
    EXPECT_EQ(en->events()[2].name, "langs");
    EXPECT_EQ(nlohmann::json::parse(en->events()[2].data),
              nlohmann::json::parse(R"([{"code":"ko","name":"한국어"},)"
                                    R"({"code":"de","name":"Deutsch"}])"));

    auto html = open(page, "");
    html->read_all();
    EXPECT_NE(html->body().find("<option value=\"de\">Deutsch</option>"), std::string::npos);
    EXPECT_EQ(html->body().find("English"), std::string::npos);
    auto gone = open(page, "events?lang=en");
    gone->read_all();
    EXPECT_EQ(gone->status(), 404);

    // A new language starts empty; a kept one keeps its lines.
    auto de = open(page, "events?lang=de");
    auto ko = open(page, "events?lang=ko");
    ASSERT_TRUE(de->wait_events(2));
    ASSERT_TRUE(ko->wait_events(2));
    EXPECT_TRUE(nlohmann::json::parse(de->events()[0].data)["lines"].empty());
    EXPECT_EQ(nlohmann::json::parse(ko->events()[0].data)["lines"][0]["translated"], "안녕");
    EXPECT_EQ(de->events()[1].data, en->events()[2].data);
    page.add_line("de", "Hi", "Hallo");
    ASSERT_TRUE(de->wait_events(3));
    EXPECT_EQ(translated(de->events()[2]), "Hallo");
    EXPECT_THROW(page.set_langs({}), std::invalid_argument);
}

std::string sha256_source(std::string_view text) {
    const auto digest = QCryptographicHash::hash(
        QByteArray(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

// The text of the only `tag` element of `html`; fails when there isn't exactly one.
std::string only_element(const std::string& html, const std::string& tag) {
    const auto open_tag = "<" + tag + ">";
    const auto from = html.find(open_tag);
    EXPECT_NE(from, std::string::npos) << tag;
    EXPECT_EQ(html.find("<" + tag, from + 1), std::string::npos) << tag << " twice";
    const auto start = from + open_tag.size();
    return html.substr(start, html.find("</" + tag + ">", start) - start);
}

TEST(AudiencePageHtml, TheOnlyScriptAndStyleAreTheOnesThePolicyAllows) {
    const auto html = render_audience_page({"ko", "de", "vi"}, false);
    const auto& policy = audience_page_policy();
    for (const auto* part : {"default-src 'none'", "connect-src 'self'", "base-uri 'none'"})
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src " + sha256_source(only_element(html, "script")) + ";"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("style-src " + sha256_source(only_element(html, "style")) + ";"),
              std::string::npos)
        << policy;
    // Nothing loaded from elsewhere, nothing the policy would block, text never as markup.
    for (const auto* banned : {" src=", "href=", "url(", "@import", " style=", "innerHTML",
                               "outerHTML", "insertAdjacentHTML", "document.write", "eval("})
        EXPECT_EQ(html.find(banned), std::string::npos) << banned;
    EXPECT_FALSE(std::regex_search(html, std::regex(" on[a-z]+=")));  // handler attributes
    EXPECT_NE(html.find("textContent"), std::string::npos);
}

TEST(AudiencePageHtml, LanguagesByNativeNameAndNoWayOutOfTheMarkup) {
    const auto html = render_audience_page({"ko", "vi", "th"}, true);
    EXPECT_NE(html.find("<option value=\"ko\">한국어</option>"
                        "<option value=\"vi\">Tiếng Việt</option>"
                        "<option value=\"th\">ไทย</option>"),
              std::string::npos);
    EXPECT_NE(html.find("data-source=\"1\""), std::string::npos);

    const std::string hostile = "\"'><script>alert(1)</script><b x='&amp;";
    const auto bad = render_audience_page({"en", hostile}, false);
    EXPECT_NE(bad.find("<option value=\"&quot;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"
                       "&lt;b x=&#39;&amp;amp;\">"),
              std::string::npos);
    EXPECT_EQ(bad.find("<b "), std::string::npos);
    only_element(bad, "script");  // still the one script
}

}  // namespace
}  // namespace norvale
