// The blocking HTTPS client against the stand-in server on loopback (real TLS).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "net/https.h"
#include "net/tls.h"
#include "standin/server.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

standin::Response answer(int status, std::string body, standin::Fields headers = {}) {
    standin::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

TEST(Https, RequestShapesAndAnswersOfAnyStatus) {
    standin::Server server;
    server.route("GET", "/api/thing", [](const standin::Request&) {
        return answer(200, R"({"ok":true})", {{"X-Trace", "abc"}});
    });
    server.route("POST", "/api/json", [](const standin::Request&) { return answer(201, "{}"); });
    server.route("POST", "/api/form", [](const standin::Request&) { return answer(400, "bad"); });
    server.route("GET", "/moved", [](const standin::Request&) {
        return answer(302, "", {{"Location", "/api/thing"}});
    });

    const auto got = net::get(server.http_url() + "/api/thing", {{"q", "a b/ü"}, {"n", "1"}},
                              {{"Authorization", "Bearer t0k"}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"ok":true})");
    EXPECT_EQ(got.headers.at("x-trace"), "abc");
    EXPECT_EQ(net::post_json(server.http_url() + "/api/json", R"({"a":1})").status, 201);
    EXPECT_EQ(net::post_form(server.http_url() + "/api/form", {{"k", "v w"}}).status, 400);
    const auto moved = net::get(server.http_url() + "/moved");
    EXPECT_EQ(moved.status, 302);  // not followed

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/api/thing?q=a+b%2F%C3%BC&n=1");
    EXPECT_EQ(seen[0].query_value("q"), "a b/ü");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"a":1})");
    EXPECT_EQ(seen[2].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[2].body, "k=v+w");
}

TEST(Https, UntrustedCertificateCarriesTheVerificationMarker) {
    standin::Server server(standin::Server::Mode::untrusted_tls);
    server.route("GET", "/", [](const standin::Request&) { return answer(200, "x"); });
    try {
        net::get(server.http_url() + "/");
        FAIL() << "an untrusted server was accepted";
    } catch (const net::HttpError& e) {
        EXPECT_NE(std::string(e.what()).find(net::CERT_VERIFY_MARKER), std::string::npos)
            << e.what();
        EXPECT_TRUE(e.certificate_refused());
        EXPECT_FALSE(e.timed_out);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(Https, EveryWaitIsBounded) {
    standin::Server server;
    server.route("GET", "/slow", [](const standin::Request&) {
        auto r = answer(200, "late");
        r.delay = 30s;
        return r;
    });
    net::shared_trust_store();  // parsed once per process: not part of the wait measured
    const auto start = std::chrono::steady_clock::now();
    try {
        net::get(server.http_url() + "/slow", {}, {}, 300ms);
        FAIL() << "no time-out";
    } catch (const net::HttpError& e) {
        EXPECT_TRUE(e.timed_out) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // well before the answer
}

// A request that waits on a server that never answers ends as soon as it is
// cancelled, through its thread's scope or the process-wide cancel of the exit.
TEST(Https, ACancelledRequestEndsAtOnce) {
    standin::Server server;
    server.route("GET", "/hang", [](const standin::Request&) {
        auto r = answer(200, "never");
        r.delay = 60s;
        return r;
    });
    const std::string url = server.http_url() + "/hang";
    auto cancel = std::make_shared<net::RequestCancel>();
    auto call = std::async(std::launch::async, [&url, cancel] {
        net::RequestCancelScope scope(cancel);
        try {
            net::get(url);
            return 0;
        } catch (const net::HttpError& e) {
            return e.curl_code;
        }
    });
    const auto arrived_by = std::chrono::steady_clock::now() + 20s;
    while (server.requests().empty() && std::chrono::steady_clock::now() < arrived_by)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(server.requests().empty()) << "the request never reached the server";
    const auto start = std::chrono::steady_clock::now();
    cancel->cancel();
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call.get(), net::CANCELLED_CODE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the answer would take 60 s

    // Without a scope: the program's exit cancels everything, later requests too
    // (in a child process: the cancel lasts for the rest of the process).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread waiting([&url] {
                try {
                    net::get(url);
                } catch (const net::HttpError& e) {
                    if (e.curl_code != net::CANCELLED_CODE) std::exit(3);
                }
            });
            std::this_thread::sleep_for(200ms);
            net::cancel_all_requests();
            waiting.join();
            try {
                net::get(url);
            } catch (const net::HttpError& e) {
                std::exit(e.curl_code == net::CANCELLED_CODE ? 0 : 4);
            }
            std::exit(5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Https, RefusedConnectionIsATransportError) {
    std::string url;
    {
        standin::Server gone;
        url = gone.http_url() + "/";
    }
    try {
        net::get(url);
        FAIL() << "no error";
    } catch (const net::HttpError& e) {
        EXPECT_FALSE(e.timed_out);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

}  // namespace
