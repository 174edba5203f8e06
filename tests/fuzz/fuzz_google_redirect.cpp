// Requests to the Google sign-in's loopback redirect server, over a real
// loopback connection, through the server's request reader and the redirect's
// query reading. A request that the server neither answers nor closes is a
// finding too (the fuzzer's time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "account/google_signin.h"
#include "net/https.h"
#include "net/loopback_server.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

namespace {

const std::string STATE = "fuzz-state-0123456789ab";

net::LoopbackHttpServer& server() {
    static net::LoopbackHttpServer s([](const net::LoopbackRequest& req) {
        if (req.method != "GET") return net::LoopbackReply{501, "text/plain", "Not Implemented"};
        const auto answer = read_redirect(req.target, STATE);
        return net::LoopbackReply{200, "text/plain", answer.code ? "ok" : answer.error};
    });
    return s;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_google_redirect: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// The fuzzer's own timer signal interrupts blocking calls: those are taken up again.
void connect_to_server(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EINTR) fail("connect");
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) fail("poll");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = err;
        fail("connect");
    }
}

void send_request(std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    connect_to_server(fd);
    // The server may answer and close before it has read everything.
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    // The redirect's reading of a request target on its own ...
    const auto answer = read_redirect(std::string(text), STATE);
    if (answer.code && answer.code->empty()) std::abort();
    // ... and the whole request through the server.
    send_request(text);
    return 0;
}
