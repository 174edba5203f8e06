#pragma once
// The caption pipeline: one captioning run on a thread of its own
// ("caption-pipeline") with one Asio loop, reported through Qt signals that
// the GUI thread receives.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "engine/run_config.h"
#include "engine/run_failure.h"
#include "engine/run_status.h"
#include "engine/translator.h"

namespace norvale {

class Recognizer;
class ApiClient;

// The periods of a run. Production values by default; tests shorten them so
// they never wait real minutes.
struct RunPeriods {
    std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration heartbeat_tick = std::chrono::seconds(5);
    std::chrono::steady_clock::duration watchdog_tick = std::chrono::seconds(1);
    // How long the shutdown lets the translation worker finish.
    std::chrono::steady_clock::duration translation_drain = std::chrono::seconds(5);
    // How long the recognizer may stay unreachable before the run gives up
    // and ends with the last failure.
    std::chrono::steady_clock::duration reconnect_give_up = std::chrono::minutes(10);
    // How much faster than real time the audio kept during an outage is sent
    // once the recognizer is back (the recognizer's own bound).
    double replay_rate = 1.25;
};

// A translator into one of the run's caption languages.
struct LanguageTranslator {
    std::string lang;
    std::unique_ptr<CaptionTranslator> translator;
};

// What a run works with, decided once at its start by the run's mode.
struct RunParts {
    std::unique_ptr<Recognizer> stt;
    // The caption language's first, then one per extra caption language.
    std::vector<LanguageTranslator> translators;
    std::shared_ptr<ApiClient> api;  // server mode only
};

// Developer mode: make_stt and the direct Translator. Server mode: the backend
// client for `user`, Deepgram with an empty key, the ServerTranslator. One
// translator per caption language, each with its own history. Throws RunError
// (needs_login) without a user, make_stt's SttError in developer mode.
RunParts make_run_parts(const RunConfig& config, const std::optional<User>& user);

struct PipelineShared;

// The signals of a run. The pipeline object and the relay that its run emits
// through both carry them.
class PipelineSignals : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    void partial(const QString& text);
    void final(const QString& text);
    // A translation into one of the run's caption languages (`lang`, a LANGUAGES code).
    void translated(const QString& lang, const QString& source, const QString& translation);
    // A translation under way, as far as it has been written (a translator that
    // streams): it only grows, and the same language's `translated` (or its
    // failure status) ends it.
    void translation_growing(const QString& lang, const QString& source, const QString& so_far);
    void status(const norvale::RunStatus& status);
    void level(double value);
    void failed(const norvale::RunFailure& failure);
    void paused(bool is_paused);
    void quota(int remaining_sec, int allowance_sec, const QString& plan);
    void segment(double start, double end, const QString& text);
    void finished();
};

class CaptionPipeline : public PipelineSignals {
    Q_OBJECT

  public:
    using PartsFactory =
        std::function<RunParts(const RunConfig& config, const std::optional<User>& user)>;
    // Sees every block's level before `level` is emitted for it; false keeps
    // that level from crossing to the receivers. Runs on the run's thread.
    using LevelFilter = std::function<bool(double level)>;

    // Nothing starts. `periods` and `make_parts` (make_run_parts when empty)
    // are for tests.
    CaptionPipeline(RunConfig config, std::optional<User> user, RunPeriods periods = {},
                    PartsFactory make_parts = {}, QObject* parent = nullptr);
    // Asks a run under way to stop and hands its thread to the app-wide runner;
    // signals the run emits afterwards are dropped.
    ~CaptionPipeline() override;

    // Before start(): levels a receiver would drop anyway (a level bar that
    // would not move) then never cross threads. Silence detection still sees
    // every block.
    void set_level_filter(LevelFilter filter);
    // Starts the run's thread; once per object.
    void start();
    bool isRunning() const;
    // Waits until the run has ended or `timeout_ms` passed; true when ended
    // (at once without a run).
    bool wait(int timeout_ms = 5000);
    // Any thread, any time, any number of times; never blocks.
    void request_stop();

  private:
    RunConfig config_;
    std::optional<User> user_;
    RunPeriods periods_;
    PartsFactory make_parts_;
    std::shared_ptr<PipelineShared> shared_;
    std::thread thread_;
    std::shared_future<void> ended_;
};

}  // namespace norvale
