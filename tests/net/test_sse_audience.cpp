// The event server as phones in the room reach it: bound to one address (here
// addresses of 127.0.0.0/8 stand for the machine's interfaces and for the
// phones), an access token in every path, a bound per client address and on
// all viewers, channels, and the catch-up of a viewer that comes back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/sse_server.h"
#include "tests/support/http_probe.h"

namespace norvale::net {
namespace {

using namespace std::chrono_literals;
using test::HttpProbe;
using test::viewers_become;

constexpr const char* HERE = "127.0.0.2";  // the interface the page is bound to

std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

PageReply plain_page(std::string_view) {
    return {200, "text/plain", "captions", {}};
}

// "lang=<code>" picks the channel; anything else is no stream.
std::optional<std::string> lang_of(std::string_view query) {
    if (query.rfind("lang=", 0) != 0) return std::nullopt;
    return std::string(query.substr(5));
}

class AudienceServerTest : public ::testing::Test {
  protected:
    void make(SseLimits limits = audience_limits(), unsigned short port = 0) {
        server =
            std::make_unique<SseServer>(SseBinding{HERE, port, true}, plain_page, limits, lang_of);
        for (const char* lang : {"en", "de"})
            server->publish(lang, nullptr, text(sse_frame("state", std::string("s-") + lang)));
    }
    std::string host() const { return std::string(HERE) + ":" + std::to_string(server->port()); }
    std::string base() const { return "/" + server->token() + "/"; }

    // A viewer of `lang` from `from`, its head read.
    std::unique_ptr<HttpProbe> viewer(const std::string& from, const std::string& lang = "en",
                                      const std::string& extra = {}) {
        auto p = std::make_unique<HttpProbe>(server->port(), HERE, from);
        p->get(base() + "events?lang=" + lang, host(), "GET", extra);
        return p;
    }

    std::unique_ptr<SseServer> server;
};

TEST_F(AudienceServerTest, OnlyTheTokenOfThisStartTheRightHostAndCaptionsAreServed) {
    make();
    const auto port = server->port();
    const std::string previous = server->token();
    server.reset();
    make(audience_limits(), port);  // a new start on the same port
    const std::string token = server->token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_NE(token, previous);
    EXPECT_EQ(server->url(), "http://127.0.0.2:" + std::to_string(port) + "/" + token + "/");

    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string p = std::to_string(port);
    struct Case {
        std::string method, target, host;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/" + token + "/", host(), 200},
        {"GET", "/" + token + "/events?lang=de", host(), 200},
        {"GET", "/", host(), 404},  // no token
        {"GET", "/events?lang=en", host(), 404},
        {"GET", "/?token=" + token, host(), 404},
        {"GET", "/" + wrong + "/", host(), 404},
        {"GET", "/" + wrong + "/events?lang=en", host(), 404},
        {"GET", "/" + previous + "/", host(), 404},
        {"GET", "/" + previous + "/events?lang=en", host(), 404},
        {"GET", "/" + token, host(), 404},  // the segment must end
        {"GET", "/" + token.substr(0, 31) + "/", host(), 404},
        {"GET", "/" + token + "0/", host(), 404},
        {"GET", "/" + token.substr(0, 16) + "/", host(), 404},
        {"POST", "/" + previous + "/", host(), 404},  // no token: nothing else is told
        {"POST", "/" + token + "/", host(), 405},
        {"GET", "/" + token + "/", "evil.example:" + p, 403},  // DNS rebinding
        {"GET", "/" + token + "/events?lang=en", "evil.example:" + p, 403},
        {"GET", "/" + token + "/", "localhost:" + p, 403},
        {"GET", "/" + token + "/", "127.0.0.1:" + p, 403},
        {"GET", "/" + token + "/", "127.0.0.3:" + p, 403},
        {"GET", "/" + token + "/", "127.0.0.2", 403},
        {"GET", "/" + token + "/", "", 403},
        {"GET", "/" + token + "/events?lang=fr", host(), 404},  // no such channel
        {"GET", "/" + token + "/events", host(), 404},
        {"GET", "/" + token + "/settings.json", host(), 404},
        {"GET", "/" + token + "/../auth.json", host(), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " Host " + c.host);
        HttpProbe probe(port, HERE);
        ASSERT_TRUE(probe.connected());
        ASSERT_TRUE(probe.get(c.target, c.host, c.method));
        if (c.status == 200 && c.target.find("events") != std::string::npos) {
            ASSERT_TRUE(probe.wait_events(1));
            EXPECT_EQ(probe.events()[0].data, "s-de");
        } else {
            probe.read_all();
        }
        EXPECT_EQ(probe.status(), c.status);
        if (c.status != 200) {
            EXPECT_EQ(probe.body().find("captions"), std::string::npos);
        }
        EXPECT_EQ(probe.data().find(token), std::string::npos);  // never echoed
    }
    // The page is bound to its own address only: not to loopback's usual one,
    // nor to another address of the machine.
    for (const char* other : {"127.0.0.1", "127.0.0.3"}) {
        HttpProbe probe(port, other);
        EXPECT_FALSE(probe.connected()) << other;
    }
}

TEST_F(AudienceServerTest, TheNinthConnectionFromOneAddressIsClosedOthersStillComeIn) {
    make();
    std::vector<std::unique_ptr<HttpProbe>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(viewer("127.0.0.9"));
        ASSERT_TRUE(held.back()->read_until("retry: 1000"));
    }
    HttpProbe ninth(server->port(), HERE, "127.0.0.9");
    EXPECT_TRUE(ninth.closed_within(5s));
    EXPECT_TRUE(ninth.data().empty());
    auto neighbour = viewer("127.0.0.10");
    EXPECT_TRUE(neighbour->read_until("retry: 1000"));
    EXPECT_TRUE(viewers_become(*server, 9));
    // A phone that closes a page frees its place.
    held.front()->close();
    ASSERT_TRUE(viewers_become(*server, 8));
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool in = false;
    while (!in && std::chrono::steady_clock::now() < end) {
        auto again = viewer("127.0.0.9");
        in = again->read_until("retry: 1000", 1s);
    }
    EXPECT_TRUE(in);
}

TEST_F(AudienceServerTest, TheFiveHundredAndFirstViewerIsRefusedUntilOneLeaves) {
    // 500 viewers hold 1000 descriptors in this process (both ends).
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
        files.rlim_cur = 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    make();
    std::vector<std::unique_ptr<HttpProbe>> viewers;
    for (int i = 0; i < 500; ++i) {
        // Eight from each address, the most one address may open.
        viewers.push_back(viewer("127.0.1." + std::to_string(1 + i / 8), i % 2 ? "en" : "de"));
        ASSERT_TRUE(viewers.back()->read_until("retry: 1000")) << i;
    }
    ASSERT_TRUE(viewers_become(*server, 500));
    auto extra = viewer("127.0.2.1");
    extra->read_all();
    EXPECT_EQ(extra->status(), 503);
    EXPECT_EQ(server->viewers(), 500u);
    // Everyone still gets the captions of their language.
    server->publish("de", text(sse_frame("line", "hallo")), nullptr);
    for (int i = 0; i < 500; i += 2) ASSERT_TRUE(viewers[i]->read_until("hallo")) << i;
    viewers.back()->close();
    ASSERT_TRUE(viewers_become(*server, 499));
    auto next = viewer("127.0.2.1");
    EXPECT_TRUE(next->read_until("retry: 1000"));
    EXPECT_EQ(next->status(), 200);
}

TEST_F(AudienceServerTest, AViewerThatComesBackGetsWhatItMissedWithinTheBound) {
    auto limits = audience_limits();
    limits.replay_events = 4;
    make(limits);
    auto first = viewer("127.0.0.20");
    ASSERT_TRUE(first->wait_events(1));  // in before the lines
    for (int i = 1; i <= 3; ++i)
        server->publish("en", text(sse_frame("line", "en" + std::to_string(i))),
                        text(sse_frame("state", "upto" + std::to_string(i))));
    server->publish("de", text(sse_frame("line", "de1")), text(sse_frame("state", "de-upto1")));
    ASSERT_TRUE(first->wait_events(4));  // the state, then three lines
    const auto seen = first->events();
    EXPECT_EQ(seen[0].data, "s-en");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen[i].data, "en" + std::to_string(i));
    // Every event has an id of its own, the state the id of the latest event.
    EXPECT_FALSE(seen[0].id.empty());
    EXPECT_NE(seen[1].id, seen[2].id);
    const std::string at1 = seen[1].id, at3 = seen[3].id;
    first->close();  // the phone's network drops
    for (int i = 4; i <= 5; ++i)
        server->publish("en", text(sse_frame("line", "en" + std::to_string(i))),
                        text(sse_frame("state", "upto" + std::to_string(i))));

    auto back = viewer("127.0.0.20", "en", "Last-Event-ID: " + at3 + "\r\n");
    ASSERT_TRUE(back->wait_events(2));
    server->publish("en", text(sse_frame("line", "en6")), text(sse_frame("state", "upto6")));
    ASSERT_TRUE(back->wait_events(3));
    const auto resumed = back->events();
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(resumed[0].data, "en4");
    EXPECT_EQ(resumed[1].data, "en5");
    EXPECT_EQ(resumed[2].data, "en6");
    // Up to date: nothing is sent again.
    auto current = viewer("127.0.0.21", "en", "Last-Event-ID: " + resumed[2].id + "\r\n");
    ASSERT_TRUE(current->read_until("retry: 1000"));
    server->publish("en", text(sse_frame("line", "en7")), text(sse_frame("state", "upto7")));
    ASSERT_TRUE(current->wait_events(1));
    EXPECT_EQ(current->events()[0].data, "en7");

    // Beyond the kept events, another start's id, another channel's or garbage:
    // the whole state, never a gap.
    std::string other_start = at3;
    other_start[0] = other_start[0] == 'a' ? 'b' : 'a';
    for (const std::string& id : {at1, other_start, std::string("x"), std::string("99999")}) {
        SCOPED_TRACE(id);
        auto v = viewer("127.0.0.22", "en", "Last-Event-ID: " + id + "\r\n");
        ASSERT_TRUE(v->wait_events(1));
        EXPECT_EQ(v->events()[0].name, "state");
        EXPECT_EQ(v->events()[0].data, "upto7");
    }
    auto de = viewer("127.0.0.23", "de", "Last-Event-ID: " + at3 + "\r\n");
    ASSERT_TRUE(de->wait_events(1));
    EXPECT_EQ(de->events()[0].data, "de-upto1");
}

}  // namespace
}  // namespace norvale::net
