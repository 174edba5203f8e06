#pragma once
// The HTTP front: Beast on Asio, plain HTTP or TLS, keep-alive, bounded
// requests and time-outs. Handlers are blocking and run on a pool of worker
// threads so a slow database or provider call never holds up the I/O threads.
// Beast stays inside http_server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/client_address.h"
#include "server/http.h"

namespace norvale::server {

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                   // 0: the system chooses
    std::string tls_cert_file, tls_key_file;  // both empty: plain HTTP
    ProxyTrust proxies;                       // none trusted by default
    int io_threads = 2;
    int workers = 16;
    std::size_t max_body = 256 * 1024;
    std::chrono::seconds read_timeout{30};
    std::chrono::seconds idle_timeout{60};
};

class HttpServer {
  public:
    using Handler = std::function<HttpOut(const HttpIn&)>;

    // Binds at once (throws on failure); serves after start().
    HttpServer(HttpServerOptions options, Handler handler);
    ~HttpServer();  // stops at once
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    void start();
    // Stops accepting, closes idle connections, lets requests in flight finish
    // and answer (their connections then close); returns when all are done or
    // after `bound`. True when everything finished in time.
    bool drain(std::chrono::milliseconds bound);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace norvale::server
