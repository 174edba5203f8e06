// The trust store loads alongside the program's set-up: the start-up call
// returns before the bundle is read, takes the environment's paths as they
// are at the call, and the first user waits for the parsed store. Each test
// runs in a process of its own (the store is read once per process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "net/tls.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

// The first certificate of the system bundle, as PEM.
std::string some_certificate() {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::string line, pem;
    bool inside = false;
    while (std::getline(in, line)) {
        inside = inside || line == "-----BEGIN CERTIFICATE-----";
        if (inside) pem += line + "\n";
        if (line == "-----END CERTIFICATE-----") break;
    }
    return pem;
}

TEST(TrustStore, LoadsAlongsideTheStartWithThePathsOfTheCall) {
    const std::string pem = some_certificate();
    ASSERT_FALSE(pem.empty()) << "needs the system's CA bundle";
    test::TempDir dir;
    // A pipe as the bundle: reading it waits until the test writes it.
    const std::string bundle = (dir.path() / "bundle.pem").string();
    ASSERT_EQ(mkfifo(bundle.c_str(), 0600), 0);
    test::ScopedEnv no_extra("NORVALE_EXTRA_CA_CERTS", "");
    std::future<void> call;
    net::TrustStoreLoad load;
    {
        test::ScopedEnv cert_file("SSL_CERT_FILE", bundle.c_str());
        call = std::async(std::launch::async, [&load] { load = net::use_system_trust_store(); });
        EXPECT_EQ(call.wait_for(10s), std::future_status::ready)
            << "the start waited for the bundle";
    }  // the variable is gone again; the load keeps the path of the call
    {
        std::ofstream(bundle) << pem;  // opens once the load reads the pipe
    }
    EXPECT_EQ(net::trust_store_pem(), pem);
    EXPECT_NE(net::shared_trust_store(), nullptr);
    call.wait();
}

}  // namespace
