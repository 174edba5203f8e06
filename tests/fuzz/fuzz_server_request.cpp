// Whole requests to norvale-server's HTTP front over a real loopback
// connection: the request reader, the token check (emulator mode, so an
// unsigned token of the right project gets through to the routes) and each
// route's body reading. The database and the providers are out of reach, so a
// call that gets past its checks answers that error. A crash, a finding of the
// sanitizers, or a request the server neither answers nor closes (the
// fuzzer's time-out) is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "server/api.h"
#include "server/database.h"
#include "server/http_server.h"
#include "server/id_token.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

namespace {

// The seeds' tokens are valid at this time.
constexpr long long NOW = 1'800'000'000;

struct Front {
    server::ServerConfig config = [] {
        server::ServerConfig c;
        c.firebase_project_id = "demo-norvale";
        // No socket there: every connection attempt fails at once.
        c.database_url = "host=/nonexistent/norvale-fuzz dbname=none connect_timeout=1";
        c.rate_per_user_per_min = 1 << 30;
        c.rate_per_address_per_min = 1 << 30;
        return c;
    }();
    server::Database db{config.database_url, 2};
    server::CertificateCache certs{"https://certs.invalid", [](const std::string&) {
                                       return server::CertAnswer{503, "", ""};
                                   }};
    server::TokenVerifier verifier{config.firebase_project_id, certs, true};
    server::Api api{config, db, verifier};
    server::HttpServer http{[] {
                                server::HttpServerOptions o;
                                o.io_threads = 1;
                                o.workers = 2;
                                o.read_timeout = std::chrono::seconds(2);
                                return o;
                            }(),
                            [this](const server::HttpIn& in) { return api.handle(in); }};
    Front() {
        verifier.now = [] { return NOW; };
        api.set_ready(true);
        http.start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        // The server's JSON log would drown the fuzzer's own output.
        const int null = ::open("/dev/null", O_WRONLY);
        return null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0 && ::close(null) == 0;
    }();
    static Front front;
    (void)quiet;
    fuzz::send_over_loopback(front.http.port(), fuzz::text_of(data, size));
    return 0;
}
