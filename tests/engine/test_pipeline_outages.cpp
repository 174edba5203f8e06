// A live server-mode run against the network's faults: a fault proxy of our
// own between the pipeline and every stand-in it uses (the recognizer and the
// backend share one server, the identity service has its own), the real-time
// microphone, and the run watched the way the panel and the session see it.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "tests/engine/server_pipeline_fixture.h"
#include "tests/support/fault_proxy.h"

namespace norvale {
namespace {

using standin::BackendStandin;
using standin::WsAction;
using test::FaultProxy;
namespace dg = standin::deepgram;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double SENTENCE_SEC = 2.4;  // the narration's sentence, in audio seconds
constexpr double AUDIO_BYTES_PER_SEC = standin::DeepgramStandin::BYTES_PER_SECOND;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class OutageTest : public test::ServerPipelineTest {
  protected:
    void SetUp() override {
        ServerPipelineTest::SetUp();
        if (IsSkipped()) return;
        deepgram.narrate({"첫 번째 문장입니다.", "두 번째 문장입니다.", "세 번째 문장입니다."},
                         SENTENCE_SEC);
        periods.replay_rate = 4.0;  // the pacing itself is measured in its own case
    }

    // Every status with its kind, as the pipeline sent it.
    void watch() {
        statuses.clear();
        captions.clear();
        QObject::connect(pipeline.get(), &CaptionPipeline::status, [this](const RunStatus& s) {
            statuses.push_back({s, Clock::now()});
        });
        QObject::connect(pipeline.get(), &CaptionPipeline::translated,
                         [this] { captions.push_back(Clock::now()); });
    }
    int count(RunStatusKind kind) const {
        return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                              [&](const auto& s) { return s.first.kind == kind; }));
    }
    const RunStatus* find(RunStatusKind kind) const {
        for (const auto& s : statuses)
            if (s.first.kind == kind) return &s.first;
        return nullptr;
    }
    std::optional<Clock::time_point> when(RunStatusKind kind) const {
        for (const auto& s : statuses)
            if (s.first.kind == kind) return s.second;
        return std::nullopt;
    }

    // Both networks at once; the identity service's may stay away longer.
    void network(FaultProxy::Mode mode) {
        net.set(mode);
        id_net.set(mode);
    }
    void wait(std::chrono::milliseconds d) {
        test::process_until([] { return false; }, d);
    }
    void outage(FaultProxy::Mode mode, std::chrono::milliseconds d) {
        network(mode);
        wait(d);
        network(FaultProxy::Mode::pass);
    }

    FaultProxy net{server.port()};
    FaultProxy id_net{identity_server.port()};
    test::ScopedEnv dg_via{"DEEPGRAM_URL", ("wss://" + net.host_port()).c_str()};
    test::ScopedEnv server_via{"SERVER_URL", ("https://" + net.host_port()).c_str()};
    test::ScopedEnv id_via{"FIREBASE_AUTH_EMULATOR_HOST", id_net.host_port().c_str()};
    std::vector<std::pair<RunStatus, Clock::time_point>> statuses;
    std::vector<Clock::time_point> captions;  // each translation's arrival
};

// What a case expects once the network is back.
enum class Outcome {
    lossless,  // every moment of the audio is in the session once
    lossy,     // one gap in the session, as long as the audio reported lost
    refused,   // the run ends with the refusal's text
};

struct Case {
    const char* name;
    Outcome outcome;
    bool outage;  // the recognizer went away: one reconnecting, one reconnected
    // Plays the fault once the first caption is on screen; returns when the
    // network is back.
    std::function<void()> fault;
    std::optional<RunFailureKind> refusal = std::nullopt;
    std::function<void()> before = nullptr;
    double replay_rate = 4.0;
};

// Segments on the session timeline: gaps between neighbours, in seconds.
std::vector<double> gaps(const std::vector<test::SignalLog::Seg>& segs) {
    std::vector<double> out;
    for (std::size_t i = 1; i < segs.size(); ++i) out.push_back(segs[i].start - segs[i - 1].end);
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " ") + t;
    return out;
}

double percentile95(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

TEST_F(OutageTest, ALiveRunRidesOutTheNetworksFaultsAndEndsOnlyOnARefusal) {
    using M = FaultProxy::Mode;
    const std::vector<Case> cases = {
        {"3 s outage, replayed at 1.25x", Outcome::lossless, true, [this] { outage(M::down, 3s); },
         std::nullopt, nullptr, 1.25},
        {"15 s outage", Outcome::lossless, true, [this] { outage(M::down, 15s); }},
        {"45 s outage, past the 30 s buffer", Outcome::lossy, true,
         [this] { outage(M::down, 45s); }},
        {"20 s black hole", Outcome::lossless, true, [this] { outage(M::black_hole, 20s); }},
        {"1011 in the middle of a sentence", Outcome::lossless, true,
         [this] {
             const std::size_t first = deepgram.connections().size() - 1;
             // Half way into a sentence still to come, a piece of it is final
             // but the sentence is not finished when the service closes.
             const double heard = static_cast<double>(deepgram.connections()[first].audio_bytes) /
                                  AUDIO_BYTES_PER_SEC;
             const double begins = (std::floor(heard / SENTENCE_SEC) + 2) * SENTENCE_SEC;
             deepgram.script().after_audio(
                 static_cast<std::size_t>((begins + SENTENCE_SEC / 2) * AUDIO_BYTES_PER_SEC),
                 {WsAction::text(
                      dg::results("잘린 문장의 앞부분", true, false, begins, SENTENCE_SEC / 2)),
                  WsAction::close(1011, "NET-0001")});
             ASSERT_TRUE(deepgram.wait_for([&](const auto& cs) { return cs[first].ended; }, 20s));
             deepgram.script().clear();
         }},
        {"handshake 503 twice, then accepted", Outcome::lossless, true,
         [this] {
             const std::size_t before = deepgram.rejected().size();
             deepgram.refuse_upgrades(4, 503);  // both models, twice
             net.set(M::down);                  // the open connection is reset
             net.set(M::pass);
             ASSERT_TRUE(until([&] { return deepgram.rejected().size() >= before + 4; }));
         }},
        {"/api/translate answering 502 for 10 s", Outcome::lossless, false,
         [this] {
             backend.script("/api/translate", BackendStandin::html(502), 1000000);
             wait(10s);
             backend.script("/api/translate", BackendStandin::html(502), 0);
         }},
        {"the identity service unreachable when the ID token expires", Outcome::lossless, true,
         [this] {
             network(M::down);
             wait(6s);
             net.set(M::pass);  // the recognizer and the backend are back first
             wait(6s);
             id_net.set(M::pass);
         },
         std::nullopt,
         [this] {
             identity.set_id_token_lifetime(68s);  // counted as expired 60 s early: mid-outage
             user = sign_in("speaker@example.com", "secret-pass");
             identity.set_id_token_lifetime(3600s);
             backend.set_key_lifetime(121s);  // the reconnect needs a key, so a token
         }},
        {"the key refused twice during a reconnect", Outcome::refused, true,
         [this] {
             network(M::down);
             deepgram.accept_keys([](const std::string&) { return false; });
             wait(2s);
             network(M::pass);
         },
         RunFailureKind::recognizer_refused},
        {"time used up during a reconnect", Outcome::refused, true,
         [this] {
             network(M::down);
             backend.set_remaining(user.uid, 0);
             wait(2s);
             network(M::pass);
         },
         RunFailureKind::quota_exhausted,
         [this] {
             // Within 120 s of its expiry: every connection asks for a key. No
             // report comes first to find the time used up.
             backend.set_key_lifetime(121s);
             periods.heartbeat_period = 3600s;
         }},
        {"unreachable past the give-up bound", Outcome::refused, true, [this] { network(M::down); },
         RunFailureKind::network, [this] { periods.reconnect_give_up = 4s; }},
    };

    std::vector<double> back_to_streaming, back_to_caption;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        periods = test::fast_periods();
        periods.replay_rate = c.replay_rate;
        const auto started = Clock::now();
        backend.set_key_lifetime(900s);
        backend.set_remaining(user.uid, 4 * 3600);
        deepgram.accept_keys([this](const std::string& key) { return backend.key_valid(key); });
        if (c.before) c.before();
        const std::size_t reports_before = requests("/api/heartbeat");
        const std::size_t connections_before = deepgram.connections().size();
        test::SpeechPlayer speech;
        start(user);
        watch();
        ASSERT_TRUE(until([&] { return log.count("translated:") >= 1; }));

        c.fault();
        const auto back = Clock::now();
        std::size_t captions_at_back = 0;
        while (captions_at_back < captions.size() && captions[captions_at_back] < back)
            ++captions_at_back;

        if (c.outcome == Outcome::refused) {
            ASSERT_TRUE(until_event("finished", 40s));
            network(M::pass);
            ASSERT_EQ(log.failures, std::vector<RunFailureKind>{*c.refusal});
            EXPECT_EQ(count(RunStatusKind::reconnecting), 1);
            EXPECT_EQ(count(RunStatusKind::reconnected), 0);
            // What came before the outage is in the session.
            EXPECT_FALSE(log.segments.empty());
            expect_timeline();
            continue;
        }

        if (c.outage) {
            ASSERT_TRUE(until([&] { return count(RunStatusKind::reconnected) >= 1; }, 30s));
            back_to_streaming.push_back(
                std::chrono::duration<double>(*when(RunStatusKind::reconnected) - back).count());
            std::printf("[figure] %s: network back -> streaming %.2f s\n", c.name,
                        back_to_streaming.back());
        }
        if (c.replay_rate < 2.0) {
            // The replay goes out no faster than 1.25x real time.
            wait(500ms);
            const auto bytes = [&] { return deepgram.connections().back().audio_bytes; };
            const std::size_t b0 = bytes();
            const auto t0 = Clock::now();
            wait(2s);
            const double rate = static_cast<double>(bytes() - b0) / since(t0) / AUDIO_BYTES_PER_SEC;
            std::printf("[figure] %s: replay at %.2fx real time\n", c.name, rate);
            EXPECT_LE(rate, 1.25 * 1.05);
            EXPECT_GE(rate, 1.1);
        }
        if (c.outage) {
            ASSERT_TRUE(until([&] { return count(RunStatusKind::caught_up) >= 1; }, 40s));
        }
        ASSERT_TRUE(until([&] { return captions.size() > captions_at_back; }, 10s));
        back_to_caption.push_back(
            std::chrono::duration<double>(captions[captions_at_back] - back).count());
        std::printf("[figure] %s: network back -> first new caption %.2f s\n", c.name,
                    back_to_caption.back());
        // One more sentence said after catching up, then Stop.
        const std::size_t caught = log.with("final:").size();
        ASSERT_TRUE(until([&] { return log.with("final:").size() >= caught + 1; }, 10s));
        stop_and_finish();

        EXPECT_TRUE(log.failures.empty())
            << (log.with("failed:").empty() ? "" : log.with("failed:")[0]);
        EXPECT_EQ(count(RunStatusKind::reconnecting), c.outage ? 1 : 0);
        EXPECT_EQ(count(RunStatusKind::reconnected), c.outage ? 1 : 0);
        const RunStatus* reconnected = find(RunStatusKind::reconnected);
        ASSERT_EQ(reconnected != nullptr, c.outage);
        const Outage o = reconnected ? reconnected->outage : Outage{};
        std::printf("[figure] %s: offline %.1f s, replayed %.1f s, lost %.1f s\n", c.name,
                    o.offline_sec, o.replayed_sec, o.lost_sec);

        // Captions continued, in the order spoken, each sentence once.
        const auto finals = log.with("final:");
        std::vector<std::string> sources;
        for (const auto& tr : log.with("translated:"))
            sources.push_back(tr.substr(0, tr.find('|')));
        EXPECT_EQ(joined(sources), joined(finals));
        expect_timeline();
        const auto g = gaps(log.segments);
        int holes = 0;
        double hole = 0.0;
        for (double x : g) {
            if (x > 0.15) {
                ++holes;
                hole = x;
            }
        }
        if (c.outcome == Outcome::lossless) {
            // Every moment of audio reached the session once: the sentences
            // tile the timeline, before, during and after the outage.
            EXPECT_EQ(holes, 0) << "largest gap " << *std::max_element(g.begin(), g.end());
            EXPECT_EQ(o.lost_sec, 0.0);
        } else {
            EXPECT_EQ(holes, 1);
            EXPECT_NEAR(hole, o.lost_sec, 1.0);
            EXPECT_GT(o.lost_sec, 10.0);
        }
        // The recognizer went on on a new connection.
        EXPECT_GE(deepgram.connections().size(), connections_before + (c.outage ? 2 : 1));

        // Usage: each report charged once, however often the network made it
        // go out, and never for the audio lost beyond the buffer.
        std::map<std::string, double> by_key;
        const auto reports = backend.requests("/api/heartbeat");
        for (std::size_t i = reports_before; i < reports.size(); ++i)
            by_key[reports[i].header("Idempotency-Key").value_or("")] =
                nlohmann::json::parse(reports[i].body).value("seconds", 0.0);
        double reported = 0.0;
        for (const auto& [key, sec] : by_key) reported += sec;
        EXPECT_DOUBLE_EQ(4 * 3600 - backend.account(user.uid)->remaining_sec, reported);
        EXPECT_LE(reported, since(started) - o.lost_sec);
    }
    std::printf("[figure] network back -> streaming again: p95 %.2f s over %zu cases\n",
                percentile95(back_to_streaming), back_to_streaming.size());
    std::printf("[figure] network back -> first new caption: p95 %.2f s over %zu cases\n",
                percentile95(back_to_caption), back_to_caption.size());
}

}  // namespace
}  // namespace norvale
