// The loopback page and event server with a raw-socket client: what it serves,
// the order of events and the replay for late viewers, what it refuses, and
// the bounds on viewers, connections, slow readers and idle connections.
#include <gtest/gtest.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "net/sse_server.h"
#include "tests/support/http_probe.h"

namespace norvale::net {
namespace {

using namespace std::chrono_literals;
using test::HttpProbe;
using test::viewers_become;

std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

PageReply echo_page(std::string_view query) {
    return {200, "text/html; charset=utf-8", "page:" + std::string(query), {{"X-Test", "1"}}};
}

class SseServerTest : public ::testing::Test {
  protected:
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::unique_ptr<HttpProbe> viewer() {
        auto p = std::make_unique<HttpProbe>(server->port());
        p->get("/events", host());
        return p;
    }

    void make(SseLimits limits = {}) { server = std::make_unique<SseServer>(0, echo_page, limits); }

    std::unique_ptr<SseServer> server = std::make_unique<SseServer>(0, echo_page);
};

TEST_F(SseServerTest, ServesThePageWithItsQueryAndNoCrossOriginHeaders) {
    for (const std::string& h : {host(), "localhost:" + std::to_string(server->port()),
                                 "LocalHost:" + std::to_string(server->port())}) {
        HttpProbe p(server->port());
        ASSERT_TRUE(p.get("/?lines=3&bg=red", h));
        p.read_all();
        EXPECT_EQ(p.status(), 200) << h;
        EXPECT_EQ(p.body(), "page:lines=3&bg=red");
        EXPECT_NE(p.head().find("X-Test: 1"), std::string::npos);
        EXPECT_NE(p.head().find("Cache-Control: no-store"), std::string::npos);
        EXPECT_EQ(p.head().find("Access-Control"), std::string::npos);
    }
}

TEST_F(SseServerTest, RefusesOtherHostsMethodsAndPaths) {
    const auto port = std::to_string(server->port());
    struct Case {
        std::string method, target, host;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/", "evil.example:" + port, 403},  // DNS rebinding
        {"GET", "/events", "evil.example:" + port, 403},
        {"GET", "/", "127.0.0.1", 403},    // no port
        {"GET", "/", "127.0.0.1:1", 403},  // another port
        {"GET", "/", "localhost.evil.example:" + port, 403},
        {"GET", "/", "", 403},  // no Host at all
        {"GET", "/", "[::1]:" + port, 403},
        {"POST", "/", "127.0.0.1:" + port, 405},
        {"HEAD", "/", "127.0.0.1:" + port, 405},
        {"OPTIONS", "/events", "127.0.0.1:" + port, 405},
        {"GET", "/settings.json", "127.0.0.1:" + port, 404},
        {"GET", "/../auth.json", "127.0.0.1:" + port, 404},
        {"GET", "/events/x", "127.0.0.1:" + port, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " Host " + c.host);
        HttpProbe p(server->port());
        ASSERT_TRUE(p.get(c.target, c.host, c.method));
        p.read_all();
        EXPECT_EQ(p.status(), c.status);
        EXPECT_EQ(p.body().find("page:"), std::string::npos);
        EXPECT_EQ(p.head().find("Access-Control"), std::string::npos);
        if (c.status == 405) {
            EXPECT_NE(p.head().find("Allow: GET"), std::string::npos);
        }
    }
    EXPECT_EQ(server->viewers(), 0u);
}

TEST_F(SseServerTest, EventsInOrderAndALateViewerGetsTheReplayFirst) {
    auto a = viewer();
    ASSERT_TRUE(viewers_become(*server, 1));
    for (int i = 1; i <= 20; ++i)
        server->publish(text(sse_frame("line", std::to_string(i))),
                        text(sse_frame("state", "upto" + std::to_string(i))));
    ASSERT_TRUE(a->wait_events(20));
    EXPECT_EQ(a->status(), 200);
    EXPECT_NE(a->head().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(a->head().find("Access-Control"), std::string::npos);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(a->events()[i].name, "line");
        EXPECT_EQ(a->events()[i].data, std::to_string(i + 1));
    }

    auto b = viewer();
    ASSERT_TRUE(b->wait_events(1));
    EXPECT_EQ(b->events()[0].name, "state");
    EXPECT_EQ(b->events()[0].data, "upto20");
    ASSERT_TRUE(viewers_become(*server, 2));
    server->publish(text(sse_frame("clear", "{}")), text(sse_frame("state", "empty")));
    ASSERT_TRUE(a->wait_events(21));
    ASSERT_TRUE(b->wait_events(2));
    EXPECT_EQ(a->events().back().name, "clear");
    EXPECT_EQ(b->events().back().name, "clear");
    EXPECT_EQ(b->events().size(), 2u);
}

TEST_F(SseServerTest, TheThirtyThirdViewerIsRefusedUntilOneLeaves) {
    std::vector<std::unique_ptr<HttpProbe>> viewers;
    for (int i = 0; i < 32; ++i) viewers.push_back(viewer());
    ASSERT_TRUE(viewers_become(*server, 32));
    auto extra = viewer();
    extra->read_all();
    EXPECT_EQ(extra->status(), 503);
    EXPECT_EQ(server->viewers(), 32u);
    // A page closed frees its place at once (a reload reconnects).
    viewers.front()->close();
    ASSERT_TRUE(viewers_become(*server, 31));
    auto again = viewer();
    ASSERT_TRUE(again->read_until("retry: 1000"));
    EXPECT_EQ(again->status(), 200);
    ASSERT_TRUE(viewers_become(*server, 32));
}

TEST_F(SseServerTest, AReaderThatFallsBehindIsDroppedNotBuffered) {
    make({.max_queued_bytes = 64 * 1024});
    auto slow = std::make_unique<HttpProbe>(server->port());
    slow->shrink_receive_buffer();
    slow->get("/events", host());
    ASSERT_TRUE(viewers_become(*server, 1));
    const std::string big(16 * 1024, 'x');
    for (int i = 0; i < 400; ++i) server->publish(text(sse_frame("line", big)), nullptr);
    EXPECT_TRUE(viewers_become(*server, 0));
    EXPECT_TRUE(slow->closed_within(10s));
    // The server goes on serving others.
    auto fresh = viewer();
    EXPECT_TRUE(fresh->read_until("retry: 1000"));
}

TEST_F(SseServerTest, AWriteStuckLongerThanItsBoundEndsTheViewer) {
    make({.max_queued_bytes = 64 * 1024 * 1024, .write_timeout = 300ms});
    auto stuck = std::make_unique<HttpProbe>(server->port());
    stuck->shrink_receive_buffer();
    stuck->get("/events", host());
    ASSERT_TRUE(viewers_become(*server, 1));
    server->publish(text(sse_frame("line", std::string(16 * 1024 * 1024, 'y'))), nullptr);
    EXPECT_TRUE(viewers_become(*server, 0));
}

TEST_F(SseServerTest, IdleAndHalfSentRequestsAreClosed) {
    make({.request_timeout = 200ms});
    HttpProbe idle(server->port());
    HttpProbe half(server->port());
    half.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    EXPECT_TRUE(idle.closed_within(5s));
    EXPECT_TRUE(half.closed_within(5s));
    EXPECT_TRUE(idle.data().empty());
}

TEST_F(SseServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
    make({.max_connections = 4});
    std::vector<std::unique_ptr<HttpProbe>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<HttpProbe>(server->port()));
    std::this_thread::sleep_for(100ms);  // let the server take them in
    HttpProbe extra(server->port());
    EXPECT_TRUE(extra.closed_within(5s));
    EXPECT_TRUE(extra.data().empty());
    held.clear();
    const auto end = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < end) {
        HttpProbe p(server->port());
        p.get("/", host());
        p.read_all(1s);
        status = p.status();
    }
    EXPECT_EQ(status, 200);
}

TEST_F(SseServerTest, QuietStreamsGetACommentSoGoneReadersAreNoticed) {
    make({.keepalive = 100ms});
    auto v = viewer();
    EXPECT_TRUE(v->read_until("\n\n:\n\n", 5s));
}

TEST_F(SseServerTest, ATakenPortIsRefusedAndAStoppedServerFreesItsPort) {
    const auto port = server->port();
    try {
        SseServer second(port, echo_page);
        ADD_FAILURE() << "bound a port in use";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    auto v = viewer();
    ASSERT_TRUE(viewers_become(*server, 1));
    server->stop();
    EXPECT_TRUE(v->closed_within(5s));
    server = std::make_unique<SseServer>(port, echo_page);
    EXPECT_EQ(server->port(), port);
    HttpProbe p(port);
    p.get("/", host());
    p.read_all();
    EXPECT_EQ(p.status(), 200);
}

TEST_F(SseServerTest, ThePageHandlerCanBeReplaced) {
    server->set_page([](std::string_view) { return PageReply{200, "text/plain", "second", {}}; });
    HttpProbe p(server->port());
    p.get("/", host());
    p.read_all();
    EXPECT_EQ(p.body(), "second");
}

}  // namespace
}  // namespace norvale::net
