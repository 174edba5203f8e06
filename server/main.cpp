// norvale-server: the backend the app talks to in server mode.
//   norvale-server [--check-config] CONFIG.json
//   norvale-server admin CONFIG.json [--operator NAME] ACTION UID [VALUE]  (see admin.h)
// Secrets come from the environment (NORVALE_DATABASE_URL, DEEPGRAM_API_KEY,
// OPENAI_API_KEY). SIGTERM or SIGINT lets requests in flight finish (those past
// the drain bound are cancelled), then exits 0.

#include <pqxx/pqxx>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "net/https.h"
#include "net/tls.h"
#include "server/admin.h"
#include "server/api.h"
#include "server/config.h"
#include "server/database.h"
#include "server/http_server.h"
#include "server/id_token.h"
#include "server/log.h"
#include "server/migrations.h"

using namespace norvale::server;

namespace {

constexpr auto MIGRATE_RETRY = std::chrono::seconds(2);
constexpr auto PURGE_EVERY = std::chrono::hours(1);
constexpr auto RATE_PURGE_EVERY = std::chrono::minutes(1);

int usage() {
    std::fprintf(stderr,
                 "usage: norvale-server [--check-config] CONFIG.json\n"
                 "       norvale-server admin CONFIG.json [--operator NAME] ACTION UID [VALUE]\n");
    return 2;
}

// Brings the schema up to date (retrying while the database is unreachable),
// then forgets old idempotency keys now and then and ended rate windows each
// minute, until stopped.
class Maintenance {
  public:
    Maintenance(Database& db, Api& api) : db_(db), api_(api) {}
    ~Maintenance() { stop(); }

    // One attempt now; false when the database could not be reached.
    bool migrate_once() {
        try {
            int version = 0;
            db_.with([&](pqxx::connection_base& c) { version = migrate(c); });
            api_.set_ready(true);
            log_event("info", "schema_ready", {{"version", version}});
            return true;
        } catch (const SchemaTooNew&) {
            throw;
        } catch (const std::exception& e) {
            log_event("warn", "database_unreachable", {{"detail", e.what()}});
            return false;
        }
    }

    void start(bool migrated) {
        thread_ = std::thread([this, migrated] { run(migrated); });
    }

    // The schema turned out newer than this server knows.
    bool failed() const { return failed_.load(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    bool wait(std::chrono::seconds d) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_for(lock, d, [this] { return stopping_; });
    }

    void run(bool migrated) {
        try {
            while (!migrated) {
                if (!wait(MIGRATE_RETRY)) return;
                migrated = migrate_once();
            }
        } catch (const SchemaTooNew& e) {
            log_event("error", "schema_too_new", {{"detail", e.what()}});
            std::fprintf(stderr, "norvale-server: %s\n", e.what());
            failed_.store(true);
            // The main thread waits for a signal: this one ends the server as
            // SIGTERM does, and main returns 1.
            kill(getpid(), SIGTERM);
            return;
        }
        for (long tick = 0;; ++tick) {
            try {
                RateLimiter::purge(db_);
                if (tick % (PURGE_EVERY / RATE_PURGE_EVERY) == 0) api_.accounts().purge_keys();
            } catch (const std::exception& e) {
                log_event("warn", "purge_failed", {{"detail", e.what()}});
            }
            if (!wait(RATE_PURGE_EVERY)) break;
        }
    }

    Database& db_;
    Api& api_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

int admin(int argc, char** argv) {
    if (argc < 3) return usage();
    ServerConfig config;
    try {
        config = load_config(argv[2]);
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "norvale-server: %s\n", e.what());
        return 2;
    }
    setenv("PGCONNECT_TIMEOUT", "5", 0);
    return run_admin(config, std::vector<std::string>(argv + 3, argv + argc), std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "admin") == 0) return admin(argc, argv);
    bool check_only = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check-config") == 0)
            check_only = true;
        else if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else
            return usage();
    }
    if (path.empty()) return usage();

    ServerConfig config;
    try {
        config = load_config(path);
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "norvale-server: %s\n", e.what());
        return 2;
    }
    if (check_only) {
        std::printf("norvale-server: configuration %s is valid\n", path.c_str());
        return 0;
    }

    // Signals are taken by sigwait below, so every thread started from here blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto trust_store_load = norvale::net::use_system_trust_store();
    setenv("PGCONNECT_TIMEOUT", "5", 0);  // libpq's default waits without end

    Database db(config.database_url, static_cast<std::size_t>(config.workers));
    CertificateCache certs(config.firebase_certs_url);
    const bool emulator = emulator_mode();
    TokenVerifier verifier(config.firebase_project_id, certs, emulator);
    Api api(config, db, verifier);
    Maintenance maintenance(db, api);
    bool migrated = false;
    try {
        migrated = maintenance.migrate_once();
    } catch (const SchemaTooNew& e) {
        log_event("error", "schema_too_new", {{"detail", e.what()}});
        std::fprintf(stderr, "norvale-server: %s\n", e.what());
        return 1;
    }

    HttpServerOptions options;
    options.address = config.listen_address;
    options.proxies = proxy_trust(config);
    options.port = config.port;
    options.tls_cert_file = config.tls_cert_file;
    options.tls_key_file = config.tls_key_file;
    options.io_threads = config.io_threads;
    options.workers = config.workers;
    std::unique_ptr<HttpServer> server;
    try {
        server = std::make_unique<HttpServer>(options,
                                              [&api](const HttpIn& in) { return api.handle(in); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvale-server: can't listen on %s:%u: %s\n",
                     config.listen_address.c_str(), config.port, e.what());
        return 1;
    }
    server->start();
    maintenance.start(migrated);
    log_event("info", "listening",
              {{"address", config.listen_address},
               {"port", server->port()},
               {"tls", !config.tls_cert_file.empty()},
               {"emulator", emulator}});

    int signal = 0;
    sigwait(&signals, &signal);
    log_event("info", "draining", {{"signal", signal}});
    const bool drained = server->drain(config.drain_timeout);
    log_event("info", "stopped", {{"drained", drained}});
    // Calls still running past the bound (a provider that hangs) are cut, not
    // waited for: their requests end at once, and the server joins its threads.
    if (!drained) norvale::net::cancel_all_requests();
    server.reset();
    maintenance.stop();
    return maintenance.failed() ? 1 : 0;
}
