#pragma once
// norvale-server's API in-process on a real socket, on a database of its own,
// with the Deepgram key-management and OpenAI stand-ins behind it and ID tokens
// signed by a key of the test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <memory>
#include <string>

#include "net/https.h"
#include "server/api.h"
#include "server/http_server.h"
#include "server/migrations.h"
#include "standin/deepgram_keys.h"
#include "standin/openai_chat.h"
#include "standin/server.h"
#include "tests/server/pg_fixture.h"
#include "tests/server/token_forge.h"

namespace norvale::test {

class ServerTest : public ::testing::Test {
  protected:
    static constexpr const char* PROJECT = "demo-norvale";

    void SetUp() override {
        NORVALE_NEED_DATABASE(tdb);
        config.database_url = tdb.url();
        config.firebase_project_id = PROJECT;
        config.deepgram_api_key = "dg-admin-key";
        config.deepgram_url = provider_server.http_url();
        config.openai_api_key = "sk-server";
        config.openai_url = provider_server.http_url();
        config.instance = "api-test";
        config.latest_version = "1.2.3";
        config.download_page = "https://example.com/download";
        chat.require_key("sk-server");
        start();
    }

    // (Re)starts the API and its HTTP front with the current config.
    void start() {
        http.reset();
        api.reset();
        db = std::make_unique<server::Database>(config.database_url, 4);
        db->with([](pqxx::connection_base& c) { server::migrate(c); });
        api = std::make_unique<server::Api>(config, *db, verifier);
        api->set_ready(true);
        server::HttpServerOptions o;
        o.workers = 4;
        http = std::make_unique<server::HttpServer>(
            o, [this](const server::HttpIn& in) { return api->handle(in); });
        http->start();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(http->port()); }

    std::string token(const std::string& uid) const {
        return key.token({{"alg", "RS256"}, {"kid", "k1"}},
                         id_claims(PROJECT, uid, verifier.now()));
    }

    net::HttpResponse call(const std::string& method, const std::string& path,
                           const std::string& uid, const std::string& body = "",
                           net::Fields headers = {}) const {
        net::HttpRequest r;
        r.method = method;
        r.url = url() + path;
        r.body = body;
        if (!uid.empty()) headers.emplace_back("Authorization", "Bearer " + token(uid));
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        r.headers = std::move(headers);
        r.timeout = std::chrono::seconds(10);
        return net::perform(r);
    }

    static nlohmann::json body_of(const net::HttpResponse& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    static std::string error_of(const net::HttpResponse& r) {
        const auto b = body_of(r);
        return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : "";
    }

    TestDatabase tdb;
    server::ServerConfig config;
    SigningKey key;
    server::CertificateCache certs{"https://certs.invalid", [this](const std::string&) {
                                       return server::CertAnswer{
                                           200, nlohmann::json{{"k1", key.cert_pem()}}.dump(),
                                           "max-age=3600"};
                                   }};
    server::TokenVerifier verifier{PROJECT, certs, false};
    standin::Server provider_server;  // TLS, the test authority
    standin::DeepgramKeysStandin deepgram{provider_server, "dg-admin-key"};
    standin::OpenAIChatStandin chat{provider_server};
    std::unique_ptr<server::Database> db;
    std::unique_ptr<server::Api> api;
    std::unique_ptr<server::HttpServer> http;
};

}  // namespace norvale::test
