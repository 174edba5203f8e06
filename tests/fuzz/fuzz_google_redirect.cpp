// Requests to the Google sign-in's loopback redirect server, over a real
// loopback connection, through the server's request reader and the redirect's
// query reading. A request that the server neither answers nor closes is a
// finding too (the fuzzer's time-out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

void send_request(std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // The server may answer and close before it has read everything.
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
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
