// The audience page over loopback (127.0.0.2 stands for the room's interface):
// its address with a fresh token, the page, and each viewer getting the
// captions of the language it asked for.
#include <gtest/gtest.h>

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
    EXPECT_NE(html->head().find("Content-Security-Policy: default-src 'none'"), std::string::npos);
    EXPECT_NE(html->body().find("EventSource(\"events\" + location.search)"), std::string::npos);

    auto en = open(*page, "events?lang=en");
    auto ko = open(*page, "events");  // no language asked for: the caption language
    auto fr = open(*page, "events?lang=fr");
    ASSERT_TRUE(en->wait_events(1));
    ASSERT_TRUE(ko->wait_events(1));
    fr->read_all();
    EXPECT_EQ(fr->status(), 404);
    EXPECT_EQ(en->events()[0].name, "state");

    page->add_line("en", "안녕하세요", "Hello");
    page->add_line("ko", "Hi", "안녕");
    page->add_line("fr", "x", "Bonjour");  // not in the run: nowhere
    page->set_partial("다음");
    ASSERT_TRUE(en->wait_events(3));
    ASSERT_TRUE(ko->wait_events(3));
    EXPECT_EQ(en->events()[1].name, "line");
    EXPECT_EQ(translated(en->events()[1]), "Hello");
    EXPECT_EQ(translated(ko->events()[1]), "안녕");
    EXPECT_EQ(en->events()[2].name, "partial");
    EXPECT_EQ(ko->events()[2].name, "partial");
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

}  // namespace
}  // namespace norvale
