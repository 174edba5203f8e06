// Requests to the Google sign-in's loopback redirect server, over a real
// loopback connection, through the server's request reader and the redirect's
// query reading. A request that the server neither answers nor closes is a
// finding too (the fuzzer's time-out).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    // The redirect's reading of a request target on its own ...
    const auto answer = read_redirect(std::string(text), STATE);
    if (answer.code && answer.code->empty()) std::abort();
    // ... and the whole request through the server.
    fuzz::send_over_loopback(server().port(), text);
    return 0;
}
