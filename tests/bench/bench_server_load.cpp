// Load on norvale-server: two instances on one PostgreSQL (the test session's
// cluster), simulated users sending heartbeats (most calls), me, stt-token and
// translate over kept-alive connections, the providers' stand-ins answering at
// once. Prints requests a second, p50/p99 per endpoint, the CPU of the
// instances per 1,000 requests and the database's share, then checks that
// every account's remaining time is its allowance minus its charged reports.
//
//   scripts/test-session.sh build/tests/bench/bench_server_load [seconds] [users]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "net/https.h"
#include "standin/deepgram_keys.h"
#include "standin/openai_chat.h"
#include "standin/server.h"
#include "tests/server/pg_fixture.h"
#include "tests/server/server_process.h"
#include "tests/server/token_forge.h"

using namespace norvale;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// CPU seconds (user + system) of a process and its children so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may contain blanks or parentheses itself, so
    // fields are counted from behind the last closing one. A process that has gone leaves the text
    // empty and counts as 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the state, field 3, is the first thing after the name. Fields
    // 14 and 15 are user and system time in clock ticks: at 100 ticks a second, 250 ticks give 2.5
    // seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU of the cluster: the postmaster and every process whose parent it is.
double postgres_cpu(pid_t postmaster) {
    double total = cpu_seconds(postmaster);
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        // Only the entries of /proc named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        // A process may end between the listing and the read; it is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        // Fields 3 and 4, the state and the parent's id. Only direct children are matched, and
        // only those alive at the time of reading.
        rest >> state >> ppid;
        if (ppid == postmaster) total += cpu_seconds(std::stoi(name));
    }
    return total;
}

// Sorts the caller's vector in place, which is fine here because the order of the samples is not
// used again. No samples give 0; otherwise the index is capped at the last one, so 1000 values at
// 0.99 pick index 990.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int users = argc > 2 ? std::atoi(argv[2]) : 400;
    const int clients = 16;  // client threads, each with its own connections
    test::TestDatabase tdb;
    if (!tdb.available()) {
        std::fprintf(stderr, "run inside scripts/test-session.sh (needs NORVALE_TEST_PG_URL)\n");
        return 2;
    }
    // Signs the users' tokens. Its certificate is served at /certs under the id k1, the same id
    // the token headers carry, so the two must stay equal.
    test::SigningKey key;
    standin::Server certs_server, providers;
    certs_server.route("GET", "/certs", [&](const standin::Request&) {
        return standin::Response::json(200, json{{"k1", key.cert_pem()}}.dump());
    });
    standin::DeepgramKeysStandin deepgram{providers, "dg-admin"};
    standin::OpenAIChatStandin chat{providers};
    // Port 0 lets each instance take a free port, so one configuration serves both; the real
    // addresses are read back from a.url() and b.url().
    const json config{{"port", 0},
                      {"firebase_project_id", "demo-norvale"},
                      {"firebase_certs_url", certs_server.http_url() + "/certs"},
                      {"deepgram_url", providers.http_url()},
                      {"openai_url", providers.http_url()},
                      {"io_threads", 1},
                      {"workers", 12},
                      {"report_margin_sec", 100000},
                      {"rate_per_user_per_min", 1000000},
                      {"rate_per_address_per_min", 100000000}};
    const std::map<std::string, std::string> env{{"NORVALE_DATABASE_URL", tdb.url()},
                                                 {"DEEPGRAM_API_KEY", "dg-admin"},
                                                 {"OPENAI_API_KEY", "sk"},
                                                 {"FIREBASE_AUTH_EMULATOR_HOST", ""}};
    test::ServerProcess a(config, env), b(config, env);
    // A port of 0 means the instance did not come up; its collected output is printed to show why.
    if (!a.port() || !b.port()) {
        std::fprintf(stderr, "an instance did not start:\n%s\n%s\n", a.output().c_str(),
                     b.output().c_str());
        return 1;
    }
    const std::string urls[2] = {a.url(), b.url()};
    std::vector<std::string> tokens;
    const auto now =
        duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    // All tokens are made before the clock starts, so the cost of signing stays out of the request
    // times.
    for (int u = 0; u < users; ++u)
        tokens.push_back(
            key.token({{"alg", "RS256"}, {"kid", "k1"}},
                      test::id_claims("demo-norvale", "user" + std::to_string(u), now)));

    // The first line of postmaster.pid is the process id. If the folder or the file is not there
    // the id stays 0, and the database figures are then printed as 0.
    pid_t postmaster = 0;
    if (const char* dir = std::getenv("NORVALE_TEST_PG_DIR")) {
        std::ifstream pidfile(std::string(dir) + "/data/postmaster.pid");
        pidfile >> postmaster;
    }
    std::atomic<bool> stop{false};
    // Each client thread writes only its own element and the merge happens after the join, so no
    // lock is needed. The vector gets its full size first, which keeps the threads' references
    // valid.
    struct Stats {
        std::map<std::string, std::vector<double>> ms;
        std::map<std::string, long> failed;
        std::map<int, long long> accepted;  // user -> seconds answered 200
    };
    std::vector<Stats> stats(clients);
    const double cpu_a0 = cpu_seconds(a.pid()), cpu_b0 = cpu_seconds(b.pid());
    const double pg0 = postmaster ? postgres_cpu(postmaster) : 0;
    const auto start = steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            // One session for each instance, reused for the whole run, so connections stay open
            // between requests.
            net::HttpSession sessions[2];
            auto& st = stats[c];
            for (long i = 0; !stop; ++i) {
                // Spreads the users over the threads. With 16 threads and 400 users, thread 3
                // takes users 3, 19, 35 and so on, and returns to 3 at i = 25, so no two threads
                // share a user. As 25 is odd, that user then goes to the other instance.
                const int user = static_cast<int>((i * clients + c) % users);
                const int inst = static_cast<int>(i % 2);
                // Both the kind and the instance come from i: kinds 17 and 19 go to the second
                // instance, 18 to the first, and the 17 heartbeats split 9 to 8. Each instance
                // gets 10 of every 20 requests.
                const int kind = static_cast<int>(i % 20);  // 17 heartbeats, me, key, translate
                net::HttpRequest r;
                r.method = "POST";
                std::string route;
                if (kind < 17) {
                    route = "/api/heartbeat";
                    r.body = R"({"seconds":1})";
                } else if (kind == 17) {
                    route = "/api/me";
                    r.method = "GET";
                } else if (kind == 18) {
                    route = "/api/stt-token";
                } else {
                    route = "/api/translate";
                    r.body = R"({"text":"안녕하세요","source":"ko","target":"en","history":[]})";
                }
                r.url = urls[inst] + route;
                r.headers = {{"Authorization", "Bearer " + tokens[static_cast<std::size_t>(user)]},
                             {"Content-Type", "application/json"}};
                // Thread and counter together make a key that no other heartbeat of this run has,
                // so each one is a report of its own.
                if (kind < 17)  // as the app sends them
                    r.headers.emplace_back("Idempotency-Key",
                                           std::to_string(c) + "-" + std::to_string(i));
                r.timeout = 10s;
                const auto t0 = steady_clock::now();
                // Stays 0 when perform throws, so a timeout or a broken connection counts as
                // failed. Its duration is still recorded with the others.
                long status = 0;
                try {
                    status = sessions[inst].perform(r).status;
                } catch (const std::exception&) {
                }
                const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
                st.ms[route].push_back(ms);
                // A 200 adds one second because the heartbeat body reports one; the two must
                // change together.
                if (status != 200)
                    ++st.failed[route];
                else if (kind < 17)
                    st.accepted[user] += 1;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Each thread finishes the request it is in, so the join can take a little longer. The wall
    // time is read after it, so those requests and their time are both counted.
    stop = true;
    for (auto& t : threads) t.join();
    const double wall = duration<double>(steady_clock::now() - start).count();
    // Read while the instances still run, as their entries in /proc go away with them.
    const double cpu_a = cpu_seconds(a.pid()) - cpu_a0, cpu_b = cpu_seconds(b.pid()) - cpu_b0;
    const double pg = postmaster ? postgres_cpu(postmaster) - pg0 : 0;

    std::map<std::string, std::vector<double>> all;
    std::map<std::string, long> failed;
    std::map<int, long long> accepted;
    long total = 0;
    for (auto& st : stats) {
        for (auto& [k, v] : st.ms) {
            all[k].insert(all[k].end(), v.begin(), v.end());
            // Includes failed requests, so the rates and the CPU figures are per request sent, not
            // per request answered 200.
            total += static_cast<long>(v.size());
        }
        for (auto& [k, v] : st.failed) failed[k] += v;
        for (auto& [k, v] : st.accepted) accepted[k] += v;
    }
    std::printf("%d s, %d users, %d client threads, 2 instances\n", seconds, users, clients);
    for (auto& [route, v] : all)
        std::printf("%-16s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  failed %ld\n", route.c_str(),
                    static_cast<double>(v.size()) / wall, percentile(v, 0.5), percentile(v, 0.99),
                    failed[route]);
    std::printf("all              %8.0f req/s (%.0f per instance)\n", total / wall,
                total / wall / 2);
    // For example, 40 CPU seconds over 200,000 requests are 0.200 s per 1000. The test before the
    // share avoids a division by zero.
    std::printf(
        "CPU per 1000 requests: instances %.3f s, database %.3f s (database share %.0f %%)\n",
        (cpu_a + cpu_b) * 1000 / total, pg * 1000 / total,
        pg + cpu_a + cpu_b > 0 ? 100 * pg / (pg + cpu_a + cpu_b) : 0.0);

    // Exact accounting: remaining = allowance - charged; charged = the reports answered 200.
    const auto wrong = tdb.value<long long>(
        "SELECT count(*) FROM accounts a WHERE remaining_sec <> 14400 - "
        "(SELECT coalesce(sum(charged_sec), 0) FROM usage_reports u WHERE u.uid = a.uid)");
    // The clients' own count of accepted seconds, compared below with what the database holds. A
    // report stored although its client saw no 200 would make the two differ.
    long long answered = 0;
    for (auto& [u, s] : accepted) answered += s;
    const auto stored =
        tdb.value<long long>("SELECT coalesce(sum(reported_sec), 0) FROM usage_reports");
    std::printf("accounting: %lld accounts off, %lld seconds answered 200, %lld stored\n", wrong,
                answered, stored);
    // The instances' own view (their log's duration_ms: request read to answer
    // ready): what of the client's p99 the server spends.
    std::vector<double> inside;
    for (auto* p : {&a, &b})
        for (const auto& line : p->lines()) {
            // Parsing with exceptions off gives a discarded value for a line that is not JSON, and
            // is_object then filters it out.
            const auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "request" &&
                j.value("route", "") == "/api/heartbeat")
                inside.push_back(j.value("duration_ms", 0.0));
        }
    std::printf("/api/heartbeat inside the instances: p50 %.2f ms  p99 %.2f ms\n",
                percentile(inside, 0.5), percentile(inside, 0.99));
    // Both instances are signalled before either is waited for, so their shutdowns overlap.
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    a.wait_exit(15s);
    b.wait_exit(15s);
    // The exit code depends on the accounting alone; slow or failed requests show only in the
    // printed figures.
    return wrong == 0 && answered == stored ? 0 : 1;
}
