// The stand-in server's HTTP side, driven by the product's HTTPS client.

#include <gtest/gtest.h>

#include <chrono>

#include "net/https.h"
#include "standin/server.h"

namespace norvale::standin {
namespace {

using namespace std::chrono_literals;

TEST(StandinServer, RoutesRecordAndAnswerOverTlsAndPlainHttp) {
    for (auto mode : {Server::Mode::tls, Server::Mode::plain}) {
        Server server(mode);
        server.route("POST", "/v1/accounts:signUp", [](const Request& r) {
            return Response::json(200, R"({"echo":)" + r.body + "}");
        });
        server.route("GET", "/status", [](const Request& r) {
            Response res = Response::json(503, R"({"error":"busy"})");
            res.headers.emplace_back("Retry-After", r.query_value("wait").value_or("?"));
            return res;
        });

        auto created = net::post_json(server.http_url() + "/v1/accounts:signUp?key=k%201",
                                      R"({"email":"a@b.c"})", {{"X-Client", "norvale"}});
        EXPECT_EQ(created.status, 200);
        EXPECT_EQ(created.body, R"({"echo":{"email":"a@b.c"}})");

        auto busy = net::get(server.http_url() + "/status", {{"wait", "3 s"}, {"x", "&="}});
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.headers["retry-after"], "3 s");

        EXPECT_EQ(net::get(server.http_url() + "/unknown").status, 404);

        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/v1/accounts:signUp");
        EXPECT_EQ(reqs[0].query, (Fields{{"key", "k 1"}}));
        EXPECT_EQ(reqs[0].header("x-client"), "norvale");
        EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
        EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c"})");
        EXPECT_EQ(reqs[1].query, (Fields{{"wait", "3 s"}, {"x", "&="}}));
        EXPECT_EQ(reqs[2].path, "/unknown");
    }
}

TEST(StandinServer, ScriptedDelaysDropsAndFailingHandlers) {
    Server server;
    server.route("GET", "/slow", [](const Request&) {
        Response r = Response::json(200, "{}");
        r.delay = 50ms;
        return r;
    });
    server.route("GET", "/drop", [](const Request&) {
        Response r;
        r.drop = true;
        return r;
    });
    server.route("GET", "/throws",
                 [](const Request&) -> Response { throw std::runtime_error("handler bug"); });

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net::get(server.http_url() + "/slow").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

    EXPECT_THROW(net::get(server.http_url() + "/drop"), net::HttpError);

    auto failed = net::get(server.http_url() + "/throws");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "handler bug");

    EXPECT_TRUE(server.wait_for_requests(3, 1s));
}

TEST(StandinServer, AnUntrustedCertificateFailsTheClientsCheck) {
    Server trusted;  // makes the test CA the process's extra trust
    Server untrusted(Server::Mode::untrusted_tls);
    untrusted.route("GET", "/", [](const Request&) { return Response::json(200, "{}"); });
    EXPECT_EQ(net::get(trusted.http_url() + "/").status, 404);
    try {
        net::get(untrusted.http_url() + "/");
        FAIL() << "no exception";
    } catch (const net::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("CERTIFICATE_VERIFY_FAILED"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace norvale::standin
