#pragma once
// A small HTTP server on 127.0.0.1 with a port the system chooses, served on a
// thread of its own (the browser redirect of Google sign-in).

#include <functional>
#include <memory>
#include <string>

namespace norvale::net {

struct LoopbackRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as sent
};

struct LoopbackReply {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
};

class LoopbackHttpServer {
  public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    // Listens at once; throws std::system_error when the socket can't be opened.
    // The handler runs on the server's thread, one request at a time.
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();  // shutdown()
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return port_; }

    // Closes the listening socket and every connection and joins the server's
    // thread; when it returns the port accepts nothing more. Idempotent.
    void shutdown();

    struct State;

  private:
    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
};

}  // namespace norvale::net
