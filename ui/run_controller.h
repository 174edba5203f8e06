#pragma once
// The control panel's run: Start and Stop of a captioning run, what it reports
// (log, caption boards, level bar, remaining time), its failure and its end,
// the session it records, and a run that outlives its closed panel.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/auth.h"
#include "engine/run_config.h"
#include "ui/level_monitor.h"

class QEventLoopLocker;
class QPushButton;
class QTimer;
class QWidget;

namespace norvale {

class AccountBar;
class CaptionBoards;
class CaptionTimingLog;
class CaptionPipeline;
class MicMonitor;
class SessionRecorder;
struct RunFailure;
struct RunStatus;

// The hosts named in the TLS-interception hint: the recognizers' and the backend's.
std::string ssl_hosts();

class RunController : public QObject {
    Q_OBJECT
  public:
    // The panel's part of Start: takes the fields into the settings, shows the
    // overlay, sets the boards' languages and returns what the run works with.
    using Prepare = std::function<RunConfig()>;

    // Boxes open over `window`; its layout places the Start button. The run's
    // captions go to `boards`. `timing`, when given, is stamped as each
    // translation into the caption language arrives (benchmarks).
    RunController(QWidget* window, User user, std::chrono::milliseconds heartbeat,
                  AccountBar& account, MicMonitor& mic, CaptionBoards& boards, Prepare prepare,
                  CaptionTimingLog* timing = nullptr);
    ~RunController() override;

    QPushButton* start_button() const { return btn_start_; }

    void toggle();
    void start();
    void stop();
    bool active() const { return pipeline_ != nullptr; }
    CaptionPipeline* pipeline() const { return pipeline_.get(); }
    // The panel has closed: a run under way ends in the background, and the
    // program waits for its end to be handled.
    void let_go();

    void on_finished();
    void on_failed(const RunFailure& failure);
    void on_paused(bool paused);
    void on_status(const RunStatus& status);
    // Which of a run's levels reach the bar: the ones it would repaint for, at
    // most one per two blocks, as in idle. A fresh filter for each run.
    std::function<bool(double level)> level_filter() const;

  signals:
    void log(const QString& line);
    // The fields a run reads are locked while one is under way.
    void running(bool on);
    // A run's end has been handled and its session written.
    void ended();
    // Captions are held up by an outage (the recognizer away, or its replay
    // not caught up yet), or live again.
    void delayed(bool on);

  private:
    void connect_pipeline();
    void on_translated(const QString& lang, const QString& source, const QString& translation);
    void on_growing(const QString& lang, const QString& source, const QString& so_far);
    void write_session();
    void show_run_state();

    QWidget* window_;
    User user_;
    std::chrono::milliseconds heartbeat_;
    AccountBar& account_;
    MicMonitor& mic_;
    CaptionBoards& boards_;
    Prepare prepare_;
    CaptionTimingLog* timing_;
    std::unique_ptr<CaptionPipeline> pipeline_;
    std::unique_ptr<SessionRecorder> recorder_;
    std::string caption_lang_;  // the run's
    // Per language, the caption on its board whose translation is streaming in.
    struct Growing {
        std::uint64_t id = 0;
        QString source;
    };
    std::map<std::string, Growing> growing_;
    // Held for a panel closed during a run, so the program outlives it until
    // the run's end has been handled and its session written.
    std::unique_ptr<QEventLoopLocker> keeps_app_;
    QPushButton* btn_start_ = nullptr;
    bool paused_ = false;
    bool delayed_ = false;
    // While the recognizer is away: since when, and the button's tick.
    std::optional<std::chrono::steady_clock::time_point> offline_since_;
    QTimer* offline_tick_ = nullptr;
};

}  // namespace norvale
