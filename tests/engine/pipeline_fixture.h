#pragma once
// Whole pipeline runs: the test session's real-time microphone, the Deepgram
// stand-in over real TLS, speech played into the microphone with pacat, and
// the signals recorded in the order the GUI thread received them.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QObject>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/i18n.h"
#include "engine/audio.h"
#include "engine/pipeline.h"
#include "engine/stt.h"
#include "net/loop.h"
#include "standin/deepgram.h"
#include "standin/server.h"
#include "tests/support/pulse_server.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "ui/run_texts.h"

extern char** environ;

namespace norvale::test {

using namespace std::chrono_literals;

// The real-time microphone's PortAudio index, or none outside the session.
inline std::optional<int> realtime_mic() {
    const char* name = std::getenv("NORVALE_TEST_REALTIME_MIC_NAME");
    if (!name) return std::nullopt;
    for (const auto& d : list_input_devices()) {
        if (d.name == name) return d.index;
    }
    return std::nullopt;
}

// Plays raw 16 kHz mono audio (the session's speech file unless another is
// named) into the real-time microphone, at real time.
class SpeechPlayer {
  public:
    explicit SpeechPlayer(std::string raw = {}) {
        const char* sink = std::getenv("NORVALE_TEST_SPEECH_SINK");
        const char* pulse = std::getenv("NORVALE_TEST_PULSE_SERVER");
        if (raw.empty())
            raw = std::getenv("NORVALE_TEST_MIC_RAW") ? std::getenv("NORVALE_TEST_MIC_RAW") : "";
        if (!sink || raw.empty() || !pulse) return;
        player_ = play_into(pulse, sink, raw);
    }
    bool playing() const { return player_.running(); }

  private:
    Child player_;
};

// A translator for the pipeline's own behaviour: "EN(text)", after `delay`;
// texts holding "FAIL" fail, texts holding "SILENT" translate to nothing.
class TestTranslator : public CaptionTranslator {
  public:
    // Written on the pipeline thread; read by the test after `finished`.
    struct Log {
        std::vector<std::string> requests;
        int in_flight = 0;
        int max_in_flight = 0;
    };

    TestTranslator(std::shared_ptr<Log> log, std::chrono::milliseconds delay)
        : CaptionTranslator(3), log_(std::move(log)), delay_(delay) {}

    boost::asio::awaitable<std::string> translate(std::string text) override {
        log_->requests.push_back(text);
        log_->max_in_flight = std::max(log_->max_in_flight, ++log_->in_flight);
        if (delay_.count() > 0) co_await net::sleep_for(delay_);
        --log_->in_flight;
        if (text.find("FAIL") != std::string::npos) throw std::runtime_error("test refusal");
        if (text.find("SILENT") != std::string::npos) co_return std::string();
        co_return "EN(" + text + ")";
    }

  private:
    std::shared_ptr<Log> log_;
    std::chrono::milliseconds delay_;
};

// The signals as "name:args" in arrival order; levels are only counted.
struct SignalLog {
    std::string caption_lang;
    std::vector<std::string> all;
    int levels = 0;
    int loud_levels = 0;

    void wire(CaptionPipeline& p) {
        auto add = [this](std::string e) { all.push_back(std::move(e)); };
        auto s = [](const QString& q) { return q.toStdString(); };
        QObject::connect(&p, &CaptionPipeline::partial,
                         [=](const QString& x) { add("partial:" + s(x)); });
        QObject::connect(&p, &CaptionPipeline::final,
                         [=](const QString& x) { add("final:" + s(x)); });
        // The caption language's as "translated:", the others' as "lang:<code>:".
        QObject::connect(&p, &CaptionPipeline::translated,
                         [=, this](const QString& lang, const QString& a, const QString& b) {
                             const std::string pair = s(a) + "|" + s(b);
                             if (s(lang) == caption_lang)
                                 add("translated:" + pair);
                             else
                                 add("lang:" + s(lang) + ":" + pair);
                         });
        QObject::connect(&p, &CaptionPipeline::status,
                         [=](const RunStatus& x) { add("status:" + run_status_text(x)); });
        QObject::connect(&p, &CaptionPipeline::level, [this](double v) {
            ++levels;
            if (v >= 0.01) ++loud_levels;
        });
        QObject::connect(&p, &CaptionPipeline::failed, [=, this](const RunFailure& f) {
            failures.push_back(f.kind);
            add("failed:" + run_failure_text(f) + "\n" + f.trace);
        });
        QObject::connect(&p, &CaptionPipeline::paused,
                         [=](bool b) { add(std::string("paused:") + (b ? "1" : "0")); });
        QObject::connect(&p, &CaptionPipeline::quota, [=](int r, int a, const QString& plan) {
            add("quota:" + std::to_string(r) + "," + std::to_string(a) + "," + s(plan));
        });
        QObject::connect(&p, &CaptionPipeline::segment,
                         [=, this](double a, double b, const QString& x) {
                             segments.push_back({a, b, s(x)});
                             add("segment:" + s(x));
                         });
        QObject::connect(&p, &CaptionPipeline::finished, [=] { add("finished"); });
    }

    struct Seg {
        double start, end;
        std::string text;
    };
    std::vector<Seg> segments;
    std::vector<RunFailureKind> failures;

    bool has(const std::string& e) const { return index(e) >= 0; }
    long index(const std::string& e, long from = 0) const {
        auto it = std::find(all.begin() + from, all.end(), e);
        return it == all.end() ? -1 : it - all.begin();
    }
    int count(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : all) {
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        }
        return out;
    }
    std::vector<std::string> statuses() const { return with("status:"); }
};

// Periods short enough for tests.
inline RunPeriods fast_periods() {
    RunPeriods p;
    p.heartbeat_period = 1s;
    p.heartbeat_tick = 100ms;
    p.watchdog_tick = 100ms;
    return p;
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core_app();
        mic = realtime_mic();
        if (!mic) GTEST_SKIP() << "no real-time microphone; run inside scripts/test-session.sh";
        settings.input_device = *mic;
        settings.deepgram_api_key = "dg-test-key";
        settings.openai_api_key = "oa-test-key";
        settings.silence_pause_min = 0;
    }

    // Developer mode with the real recognizer choice and the test translator.
    CaptionPipeline::PartsFactory test_parts() {
        return
            [log = tlog, delay = translate_delay](const RunConfig& c, const std::optional<User>&) {
                RunParts parts;
                parts.stt = make_stt(c);
                parts.translators.push_back(
                    {c.target_lang, std::make_unique<TestTranslator>(log, delay)});
                return parts;
            };
    }

    void start(std::optional<User> user = std::nullopt, bool stop_first = false) {
        CaptionPipeline::PartsFactory parts;
        if (custom_parts) {
            parts = custom_parts;
        } else if (use_test_parts) {
            parts = test_parts();
        }
        pipeline = std::make_unique<CaptionPipeline>(RunConfig::from(settings), std::move(user),
                                                     periods, std::move(parts));
        log.caption_lang = settings.target_lang;
        log.wire(*pipeline);
        if (stop_first) pipeline->request_stop();
        pipeline->start();
    }

    bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        return process_until(done, bound);
    }
    bool until_event(const std::string& e, std::chrono::milliseconds bound = 20s) {
        return until([&] { return log.has(e); }, bound);
    }
    // Stops and waits for `finished`; the thread ends right after it.
    void stop_and_finish() {
        pipeline->request_stop();
        ASSERT_TRUE(until_event("finished", 15s));
        ASSERT_TRUE(pipeline->wait(2000));
    }

    // Segments on the session timeline: in order, apart, each at least 0.3 s.
    void expect_timeline() const {
        double previous = 0.0;
        for (const auto& s : log.segments) {
            SCOPED_TRACE(s.text);
            EXPECT_GE(s.start, previous - 1e-9);
            EXPECT_GE(s.end - s.start, 0.3 - 1e-9);
            previous = s.end;
        }
    }

    standin::Server server;  // first: the client must trust its authority
    standin::DeepgramStandin deepgram{server};
    ScopedEnv dg_url{"DEEPGRAM_URL", deepgram.url().c_str()};
    ScopedEnv no_dg_env{"DEEPGRAM_API_KEY", nullptr};
    ScopedEnv no_oa_env{"OPENAI_API_KEY", nullptr};
    std::optional<int> mic;
    Settings settings;
    RunPeriods periods = fast_periods();
    bool use_test_parts = true;
    CaptionPipeline::PartsFactory custom_parts;  // wins over the two above
    std::shared_ptr<TestTranslator::Log> tlog = std::make_shared<TestTranslator::Log>();
    std::chrono::milliseconds translate_delay{0};
    std::unique_ptr<CaptionPipeline> pipeline;
    SignalLog log;
};

}  // namespace norvale::test
