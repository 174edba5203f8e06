// One ServerTranslator.translate over loopback TLS against the backend
// stand-in, awaited from a loop thread as the pipeline does: on a kept-alive
// connection (warm) and on a fresh client each time (cold: TCP and TLS
// handshakes included). Reports the median per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "account/auth.h"
#include "app/credential_store.h"
#include "engine/translator.h"
#include "net/loop.h"
#include "standin/backend.h"
#include "standin/identity.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"

using namespace norvale;

namespace {

using Clock = std::chrono::steady_clock;

struct Services {
    test::TempDir dir;
    test::ScopedEnv app{"NORVALE_APP_DIR", dir.path().c_str()};
    standin::Server identity_server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{identity_server};
    standin::Server server;
    standin::BackendStandin backend{server, identity};
    test::ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    test::ScopedEnv key{"FIREBASE_API_KEY", identity.api_key().c_str()};
    net::LoopThread loop{"caption-pipeline"};
    User user;

    Services() {
        install_credential_store(make_memory_store());
        identity.add_account("bench@example.com", "secret-pass");
        user = sign_in("bench@example.com", "secret-pass");
    }
    static Services& get() {
        static Services* s = new Services;  // lives to the end of the process
        return *s;
    }
};

enum class Connection { warm, cold };

void translate_timed(benchmark::State& state, Connection connection) {
    auto& s = Services::get();
    auto make = [&s] {
        return std::make_unique<ServerTranslator>(
            std::make_shared<ApiClient>(s.user, s.backend.url()), "ko", "en");
    };
    auto tr = make();
    test::run_on(s.loop, tr->translate("warm-up"));  // opens the connection
    std::vector<double> us;
    for (auto _ : state) {
        if (connection == Connection::cold) tr = make();  // a new client: a new connection
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(test::run_on(s.loop, tr->translate("안녕하세요, 반갑습니다.")));
        const auto d = std::chrono::duration<double>(Clock::now() - t0);
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
}

void BM_ServerTranslatorWarm(benchmark::State& state) {
    translate_timed(state, Connection::warm);
}
BENCHMARK(BM_ServerTranslatorWarm)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ServerTranslatorCold(benchmark::State& state) {
    translate_timed(state, Connection::cold);
}
BENCHMARK(BM_ServerTranslatorCold)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
