// Viewers of a broadcast across two instances on one database: what the
// broadcaster sends to A reaches a viewer on B once and in order, a viewer
// that reconnects with Last-Event-ID misses nothing and gets nothing twice,
// the page and its stream are the app's audience page, and a renewed code
// cuts its viewers at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <sstream>
#include <thread>

#include "audience/page.h"

#include "server/broadcast_hub.h"
#include "tests/server/server_fixture.h"
#include "tests/support/raw_client.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Event {
    long long id = -1;  // -1: none
    std::string name, data;
};

// An event-stream reader on a raw socket, as a phone's browser reads it.
class Viewer {
  public:
    Viewer(int port, const std::string& path, std::optional<long long> last_id = std::nullopt)
        : client_(port) {
        std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
        if (last_id) req += "Last-Event-ID: " + std::to_string(*last_id) + "\r\n";
        client_.send(req + "\r\n");
    }

    // Reads until `enough` holds for the events so far, for at most `bound`.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& enough,
                  std::chrono::milliseconds bound = 5s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!enough(events_)) {
            if (client_.closed() || std::chrono::steady_clock::now() > end) return false;
            raw_ += client_.read_all(50ms);
            parse();
        }
        return true;
    }
    bool wait_for_captions(std::size_t n) {
        return wait_for([this, n](const auto&) { return captions().size() >= n; });
    }
    // Reads what comes within `bound` (for checking that nothing more does).
    void settle(std::chrono::milliseconds bound) {
        raw_ += client_.read_all(bound);
        parse();
    }
    std::vector<Event> captions() const {
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == "line" || e.name == "partial" || e.name == "clear" || e.name == "end")
                out.push_back(e);
        return out;
    }
    const std::vector<Event>& events() const { return events_; }
    const std::string& head() const { return head_; }
    bool closed() const { return client_.closed(); }

  private:
    void parse() {
        if (head_.empty()) {
            const auto end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            head_ = raw_.substr(0, end + 4);
            raw_.erase(0, end + 4);
        }
        for (auto end = raw_.find("\n\n"); end != std::string::npos; end = raw_.find("\n\n")) {
            Event e;
            std::istringstream block(raw_.substr(0, end));
            raw_.erase(0, end + 2);
            for (std::string line; std::getline(block, line);) {
                if (line.rfind("id: ", 0) == 0) e.id = std::stoll(line.substr(4));
                if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
            }
            if (!e.name.empty()) events_.push_back(e);
        }
    }

    RawClient client_;
    std::string raw_, head_;
    std::vector<Event> events_;
};

// A second instance beside the fixture's: its own pool, API, HTTP front and hub.
struct Instance {
    Instance(const server::ServerConfig& config, server::TokenVerifier& verifier)
        : db(config.database_url, 4),
          api(config, db, verifier),
          http(),
          hub(config.database_url, api.broadcasts(), config) {
        api.set_ready(true);
        api.broadcast_api().set_hub(&hub);
        hub.start();
        server::HttpServerOptions o;
        o.workers = 8;
        http = std::make_unique<server::HttpServer>(
            o, [this](const server::HttpIn& in) { return api.handle(in); });
        http->start();
    }
    server::Database db;
    server::Api api;
    // The front outlives the hub: the hub's viewers hold streams of the front's loop.
    std::unique_ptr<server::HttpServer> http;
    server::BroadcastHub hub;
};

class FanoutTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        config.broadcast_burst = 1000;
        a = std::make_unique<Instance>(config, verifier);
        b = std::make_unique<Instance>(config, verifier);
        for (int i = 0; i < 100 && !(a->hub.listening() && b->hub.listening()); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(a->hub.listening() && b->hub.listening()) << "hubs never listened";
        code = body_of(call("GET", "/api/broadcast", "alice"))["code"].get<std::string>();
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }

    // Publishes captions seq first..last in `lang` to instance `to`.
    void publish(Instance& to, long long first, long long last, const std::string& lang = "en") {
        json captions = json::array();
        for (auto s = first; s <= last; ++s)
            captions.push_back({{"seq", s},
                                {"kind", "line"},
                                {"lang", lang},
                                {"source", "s" + std::to_string(s)},
                                {"translated", "t" + std::to_string(s)}});
        net::HttpRequest r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(to.http->port()) + "/api/broadcast/captions";
        r.body = json{{"captions", captions}}.dump();
        r.headers = {{"Authorization", "Bearer " + token("alice")},
                     {"Content-Type", "application/json"}};
        r.timeout = 10s;
        const auto answer = net::perform(r);
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    std::string events_path(const std::string& lang) const {
        return "/v/" + code + "/events?lang=" + lang;
    }
    static std::vector<long long> ids(const std::vector<Event>& events) {
        std::vector<long long> out;
        for (const auto& e : events) out.push_back(e.id);
        return out;
    }
    static std::vector<long long> range(long long first, long long last) {
        std::vector<long long> out;
        for (auto s = first; s <= last; ++s) out.push_back(s);
        return out;
    }

    std::unique_ptr<Instance> a, b;
    std::string code;
};

TEST_F(FanoutTest, ViewerOnOneInstanceGetsWhatTheOtherTakesOnceAndInOrder) {
    Viewer en(b->http->port(), events_path("en"));
    Viewer ko(b->http->port(), events_path("ko"));
    ASSERT_TRUE(en.wait_for([](const auto& e) { return e.size() >= 2; })) << en.head();
    EXPECT_NE(en.head().find("200"), std::string::npos) << en.head();
    EXPECT_NE(en.head().find("text/event-stream"), std::string::npos);
    // Before anything was sent: an empty state, and the broadcast not live yet.
    EXPECT_EQ(en.events()[0].name, "state");
    EXPECT_EQ(en.events()[1].name, "live");
    EXPECT_EQ(json::parse(en.events()[1].data)["on"], false);

    for (long long s = 1; s <= 30; s += 3) publish(*a, s, s + 2, s % 2 ? "en" : "ko");
    ASSERT_TRUE(en.wait_for_captions(15)) << en.captions().size();
    ASSERT_TRUE(ko.wait_for_captions(15)) << ko.captions().size();
    en.settle(300ms);
    std::vector<long long> en_ids, ko_ids;
    for (long long s = 1; s <= 30; s += 3)
        for (auto i = s; i <= s + 2; ++i) (s % 2 ? en_ids : ko_ids).push_back(i);
    EXPECT_EQ(ids(en.captions()), en_ids);
    EXPECT_EQ(ids(ko.captions()), ko_ids);
    EXPECT_EQ(json::parse(en.captions()[0].data), (json{{"source", "s1"}, {"translated", "t1"}}));
    EXPECT_EQ(b->hub.viewers(a->api.broadcasts().of_user("alice").id), 2u);
}

TEST_F(FanoutTest, ReconnectWithLastEventIdMissesNothingAndRepeatsNothing) {
    publish(*a, 1, 5);
    std::vector<long long> seen;
    {
        Viewer first(b->http->port(), events_path("en"), 0);
        ASSERT_TRUE(first.wait_for_captions(5));
        seen = ids(first.captions());
    }                    // the phone leaves the network
    publish(*a, 6, 12);  // meanwhile, to the other instance
    Viewer again(a->http->port(), events_path("en"), seen.back());
    ASSERT_TRUE(again.wait_for_captions(7));
    publish(*b, 13, 14);
    ASSERT_TRUE(again.wait_for_captions(9));
    again.settle(300ms);
    for (auto id : ids(again.captions())) seen.push_back(id);
    EXPECT_EQ(seen, range(1, 14));

    // A fresh page starts with the latest lines as one state, then goes on live.
    Viewer fresh(b->http->port(), events_path("en"));
    ASSERT_TRUE(fresh.wait_for([](const auto& e) { return !e.empty(); }));
    EXPECT_EQ(fresh.events()[0].name, "state");
    EXPECT_EQ(fresh.events()[0].id, 14);
    EXPECT_EQ(json::parse(fresh.events()[0].data)["lines"].size(), 14u);
}

TEST_F(FanoutTest, PageIsTheAudiencePageAndAnUnknownCodeFindsNothing) {
    const auto page = call("GET", "/v/" + code + "/", "");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-security-policy"), audience_page_policy());
    EXPECT_EQ(page.headers.at("referrer-policy"), "no-referrer");
    EXPECT_NE(page.body.find("<select id=\"lang\">"), std::string::npos);
    // No token of the broadcaster's, no code of another's in what viewers get.
    EXPECT_EQ(page.body.find("Bearer"), std::string::npos);
    const auto bare = call("GET", "/v/" + code, "");
    EXPECT_EQ(bare.status, 308);
    EXPECT_EQ(bare.headers.at("location"), code + "/");
    const auto other = server::new_broadcast_code();
    for (const auto& path :
         {"/v/" + other + "/", "/v/" + other + "/events?lang=en", std::string("/v/short/"),
          "/v/" + code + "/events?lang=xx", "/v/" + code + "/other"})
        EXPECT_EQ(call("GET", path, "").status, 404) << path;
}

TEST_F(FanoutTest, RenewedCodeCutsItsViewersAtOnce) {
    Viewer v(b->http->port(), events_path("en"));
    ASSERT_TRUE(v.wait_for([](const auto& e) { return !e.empty(); }));
    ASSERT_EQ(call("POST", "/api/broadcast/renew", "alice").status, 200);
    EXPECT_TRUE(v.wait_for([&](const auto&) { return v.closed(); }, 3s)) << "viewer kept";
    EXPECT_EQ(call("GET", events_path("en"), "").status, 404);
}

TEST_F(FanoutTest, ViewersPerBroadcastAreBounded) {
    config.broadcast_max_viewers = 2;
    Viewer one(b->http->port(), events_path("en")), two(b->http->port(), events_path("ko"));
    ASSERT_TRUE(one.wait_for([](const auto& e) { return !e.empty(); }));
    ASSERT_TRUE(two.wait_for([](const auto& e) { return !e.empty(); }));
    Viewer three(b->http->port(), events_path("en"));
    three.settle(500ms);
    EXPECT_NE(three.head().find("503"), std::string::npos) << three.head();
    EXPECT_TRUE(three.events().empty());
}

}  // namespace
}  // namespace norvale::test
