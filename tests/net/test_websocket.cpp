// The WebSocket client against a real TLS stand-in server on loopback.

#include <gtest/gtest.h>

#include <string>

#include "net/tls.h"
#include "net/websocket.h"
#include "standin/server.h"
#include "tests/support/loop_runner.h"

namespace norvale::net {
namespace {

namespace asio = boost::asio;
using standin::Request;
using standin::Response;
using standin::Server;
using standin::WsAction;
using standin::WsEndpoint;
using standin::WsFrame;
using standin::WsPeer;

class WebSocketTest : public ::testing::Test {
  protected:
    // Echoes every frame; rejects upgrades that carry X-Reject with its value as status.
    void serve_echo(Server& server, standin::WsActions on_open = {}) {
        WsEndpoint ep;
        ep.on_handshake = [](const Request& r) -> std::optional<Response> {
            if (auto status = r.header("X-Reject")) {
                return Response::json(std::stoi(*status), R"({"err_code":"NOPE","err_msg":"no"})");
            }
            return std::nullopt;
        };
        ep.on_open = [on_open](WsPeer& peer, const Request&) { peer.perform(on_open); };
        ep.on_frame = [](WsPeer& peer, const WsFrame& f) {
            peer.perform({f.binary ? WsAction::binary(f.data) : WsAction::text(f.data)});
        };
        server.websocket("/echo", std::move(ep));
    }

    // Connects and returns what the first receive gives (or throws).
    std::optional<WsMessage> first_message(const std::string& url, Fields headers = {}) {
        auto work = [](std::string url,
                       Fields headers) -> asio::awaitable<std::optional<WsMessage>> {
            WebSocket ws = co_await WebSocket::connect(url, std::move(headers));
            auto msg = co_await ws.receive();
            co_await ws.close();
            co_return msg;
        };
        return test::run_on(loop, work(url, std::move(headers)));
    }

    Server server;  // first: its certificate authority must be trusted before any client
    LoopThread loop{"ws-test"};
};

TEST_F(WebSocketTest, EchoesTextAndBinaryWithTheHandshakeHeadersAndClosesCleanly) {
    serve_echo(server);
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    auto work = [&]() -> asio::awaitable<std::vector<WsMessage>> {
        Fields headers{{"Authorization", "Token abc"}, {"X-Custom", "v 1"}};  // GCC 12: not inline
        WebSocket ws = co_await WebSocket::connect(
            server.ws_url() + "/echo?model=nova-3&language=ko", std::move(headers));
        std::vector<WsMessage> got;
        co_await ws.send_text("héllo");
        got.push_back(*co_await ws.receive());
        co_await ws.send_binary(
            std::span(reinterpret_cast<const std::uint8_t*>(binary.data()), binary.size()));
        got.push_back(*co_await ws.receive());
        co_await ws.close();
        EXPECT_FALSE(ws.is_open());
        co_return got;
    };
    auto got = test::run_on(loop, work());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].binary);
    EXPECT_EQ(got[0].data, "héllo");
    EXPECT_TRUE(got[1].binary);
    EXPECT_EQ(got[1].data, binary);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/echo?model=nova-3&language=ko");
    EXPECT_EQ(reqs[0].header("authorization"), "Token abc");
    EXPECT_EQ(reqs[0].header("X-Custom"), "v 1");
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(WebSocketTest, ReceivedMessagesAreBoundedAndABiggerOneFailsClearly) {
    struct Case {
        const char* name;
        std::size_t bound;  // 0: the default
        std::size_t size;
        bool fits;
    };
    constexpr std::size_t MiB = 1024 * 1024;
    const Case cases[] = {
        {"exactly the bound", 4096, 4096, true},
        {"one byte beyond", 4096, 4097, false},
        {"the default bound is 16 MiB", 0, 16 * MiB + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server peer;
        serve_echo(peer, {WsAction::text(std::string(c.size, 'x'))});
        auto work = [](std::string url, std::size_t bound) -> asio::awaitable<std::size_t> {
            WsOptions options;
            if (bound) options.message_max = bound;
            WebSocket ws = co_await WebSocket::connect(url, {}, options);
            auto msg = co_await ws.receive();
            co_await ws.close();
            co_return msg ? msg->data.size() : 0;
        };
        try {
            EXPECT_EQ(test::run_on(loop, work(peer.ws_url() + "/echo", c.bound)), c.size);
            EXPECT_TRUE(c.fits);
        } catch (const WebSocketError& e) {
            EXPECT_FALSE(c.fits) << e.what();
            const std::string limit = c.bound ? "4096 bytes" : "16 MiB";
            EXPECT_NE(std::string(e.what()).find("sent a message larger than " + limit),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(WebSocketTest, PingsKeepAQuietButLivePeerConnected) {
    // Quiet for three idle periods: only the pings it answers keep it alive.
    serve_echo(server, {WsAction::pause(std::chrono::milliseconds(300)), WsAction::text("late")});
    auto work = [&]() -> asio::awaitable<std::optional<WsMessage>> {
        WsOptions options;
        options.idle_timeout = std::chrono::milliseconds(100);
        WebSocket ws = co_await WebSocket::connect(server.ws_url() + "/echo", {}, options);
        auto msg = co_await ws.receive();
        co_await ws.close();
        co_return msg;
    };
    auto msg = test::run_on(loop, work());
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, "late");
}

TEST_F(WebSocketTest, APeersCleanCloseEndsReceiving) {
    serve_echo(server, {WsAction::close(1000)});
    EXPECT_EQ(first_message(server.ws_url() + "/echo"), std::nullopt);
}

TEST_F(WebSocketTest, ARejectedUpgradeCarriesTheStatusAndBody) {
    serve_echo(server);
    try {
        first_message(server.ws_url() + "/echo", {{"X-Reject", "401"}});
        FAIL() << "no exception";
    } catch (const HandshakeRejected& e) {
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.body, R"({"err_code":"NOPE","err_msg":"no"})");
        EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
    }
}

TEST_F(WebSocketTest, OtherFailuresAreConnectionErrors) {
    serve_echo(server);
    server.websocket(
        "/garbage",
        {{}, [](WsPeer& p, const Request&) { p.perform({WsAction::garbage()}); }, {}, {}});
    server.websocket(
        "/drop", {{}, [](WsPeer& p, const Request&) { p.perform({WsAction::drop()}); }, {}, {}});
    std::uint16_t closed_port;
    {
        Server gone;
        closed_port = gone.port();
    }
    const std::pair<std::string, std::string> cases[] = {
        {"refused", "wss://127.0.0.1:" + std::to_string(closed_port) + "/echo"},
        {"protocol violation", server.ws_url() + "/garbage"},
        {"dropped connection", server.ws_url() + "/drop"},
    };
    for (const auto& [what, url] : cases) {
        EXPECT_THROW(first_message(url), WebSocketError) << what;
    }
    // An unknown path is still an HTTP answer, not a connection failure.
    EXPECT_THROW(first_message(server.ws_url() + "/nowhere"), HandshakeRejected);
}

TEST_F(WebSocketTest, ACertificateFromAnUntrustedAuthorityCarriesTheMarker) {
    Server untrusted(Server::Mode::untrusted_tls);
    serve_echo(untrusted);
    try {
        first_message(untrusted.ws_url() + "/echo");
        FAIL() << "no exception";
    } catch (const WebSocketError& e) {
        EXPECT_NE(std::string(e.what()).find(CERT_VERIFY_MARKER), std::string::npos) << e.what();
        EXPECT_TRUE(e.certificate_refused);
    }
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(WebSocketTest, TheHostNameIsVerifiedAgainstTheCertificate) {
    serve_echo(server, {WsAction::text("hi")});
    const std::string port = std::to_string(server.port());
    // "localhost" is in the certificate (SNI and DNS name check)...
    auto msg = first_message("wss://localhost:" + port + "/echo");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, "hi");
    // ..."127.1" reaches the same server but is not.
    try {
        first_message("wss://127.1:" + port + "/echo");
        FAIL() << "no exception";
    } catch (const WebSocketError& e) {
        EXPECT_NE(std::string(e.what()).find(CERT_VERIFY_MARKER), std::string::npos) << e.what();
        EXPECT_TRUE(e.certificate_refused);
    }
}

}  // namespace
}  // namespace norvale::net
