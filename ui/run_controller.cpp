#include "ui/run_controller.h"

#include <QEventLoopLocker>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/i18n.h"
#include "engine/pipeline.h"
#include "net/endpoints.h"
#include "subtitles/sessions.h"
#include "ui/account_bar.h"
#include "ui/caption_board.h"
#include "ui/caption_timing.h"
#include "ui/glossary_control.h"
#include "ui/mic_monitor.h"
#include "ui/named.h"
#include "ui/run_texts.h"
#include "ui/texts.h"

namespace norvale {
namespace {

std::string host_of(const std::string& url) {
    return QUrl(QString::fromStdString(url)).host().toStdString();
}

}  // namespace

std::string ssl_hosts() {
    std::string hosts;
    for (const auto& url : {net::deepgram_url(), net::openai_realtime_url(), SERVER_URL()}) {
        const auto host = host_of(url);
        if (host.empty()) continue;
        if (!hosts.empty()) hosts += ", ";
        hosts += host;
    }
    return hosts;
}

RunController::RunController(QWidget* window, User user, std::chrono::milliseconds heartbeat,
                             AccountBar& account, MicMonitor& mic, CaptionBoards& boards,
                             Prepare prepare, CaptionTimingLog* timing)
    : window_(window),
      user_(std::move(user)),
      heartbeat_(heartbeat),
      account_(account),
      mic_(mic),
      boards_(boards),
      prepare_(std::move(prepare)),
      timing_(timing) {
    // The window's layout places it (and owns it from then on), in the tab order.
    btn_start_ = named(new QPushButton(tq("btn.start")), "btn_start");
    btn_start_->setStyleSheet("font-weight:bold; padding:8px 20px;");
    connect(btn_start_, &QPushButton::clicked, this, &RunController::toggle);
    offline_tick_ = new QTimer(this);
    offline_tick_->setInterval(std::chrono::seconds(1));
    connect(offline_tick_, &QTimer::timeout, this, &RunController::show_run_state);
}

// Only reached after the run's end, or at the program's exit: a run still under
// way is asked to stop and joined by the task runner; its late signals go nowhere.
RunController::~RunController() {
    pipeline_.reset();
}

void RunController::toggle() {
    if (pipeline_)
        stop();
    else
        start();
}

void RunController::start() {
    if (pipeline_) return;
    const RunConfig config = prepare_();
    // Deepgram stalls on a list over its limit instead of refusing it: no
    // connection is opened for one.
    if (const auto refusal = glossary_refusal(config)) {
        emit log(*refusal);
        QMessageBox::warning(window_, tq("gl.title"), *refusal);
        return;
    }
    caption_lang_ = config.target_lang;
    growing_.clear();
    mic_.hold();
    recorder_ = std::make_unique<SessionRecorder>(config.source_lang);
    std::optional<User> user = user_;
    RunPeriods periods;
    periods.heartbeat_period = heartbeat_;
    periods.heartbeat_tick = std::min(periods.heartbeat_tick, periods.heartbeat_period);
    pipeline_ = std::make_unique<CaptionPipeline>(config, user, periods);
    pipeline_->set_level_filter(level_filter());
    account_.set_run_active(true);
    connect_pipeline();
    pipeline_->start();
    btn_start_->setText(tq("btn.stop"));
    emit running(true);
}

void RunController::connect_pipeline() {
    auto* p = pipeline_.get();
    connect(p, &CaptionPipeline::segment, this,
            [this](double start, double end, const QString& text) {
                if (recorder_) recorder_->add(start, end, text.toStdString());
            });
    connect(p, &CaptionPipeline::status, this, &RunController::on_status);
    connect(p, &CaptionPipeline::partial, &boards_, &CaptionBoards::set_partial);
    connect(p, &CaptionPipeline::final, this, [this](const QString& text) {
        emit log(tq("log.src", {{"t", text.toStdString()}}));
    });
    connect(p, &CaptionPipeline::translated, this, &RunController::on_translated);
    connect(p, &CaptionPipeline::translation_growing, this, &RunController::on_growing);
    connect(p, &CaptionPipeline::level, &mic_, &MicMonitor::set_level);
    connect(p, &CaptionPipeline::failed, this, &RunController::on_failed);
    connect(p, &CaptionPipeline::paused, this, &RunController::on_paused);
    connect(p, &CaptionPipeline::quota, &account_, &AccountBar::on_quota);
    connect(p, &CaptionPipeline::finished, this, &RunController::on_finished);
}

// The log shows the caption language's translations; every language goes to its board.
void RunController::on_translated(const QString& lang, const QString& source,
                                  const QString& translation) {
    const std::string code = lang.toStdString();
    if (code == caption_lang_) {
        if (timing_) timing_->stamp("translated");
        emit log(tq("log.tr", {{"t", translation.toStdString()}}));
    }
    const auto it = growing_.find(code);
    if (it != growing_.end() && it->second.source == source) {
        const std::uint64_t id = it->second.id;
        growing_.erase(it);
        if (boards_.grow(code, id, translation, CaptionState::complete)) return;
    }
    boards_.add(code, source, translation);
}

// A translation streaming in grows one caption in place; one for another text
// (the earlier one failed) starts a caption of its own.
void RunController::on_growing(const QString& lang, const QString& source, const QString& so_far) {
    const std::string code = lang.toStdString();
    auto it = growing_.find(code);
    if (it != growing_.end() && it->second.source == source &&
        boards_.grow(code, it->second.id, so_far, CaptionState::growing))
        return;
    const std::uint64_t id = boards_.add(code, source, so_far, CaptionState::growing);
    if (id) growing_[code] = {id, source};
}

void RunController::stop() {
    if (!pipeline_) return;
    pipeline_->request_stop();
    btn_start_->setEnabled(false);
    emit log(tq("log.stopreq"));
}

void RunController::let_go() {
    if (!pipeline_) return;
    pipeline_->request_stop();
    if (keeps_app_) return;
    keeps_app_ = std::make_unique<QEventLoopLocker>();
    // A run that never reports its end must not keep the program forever.
    QTimer::singleShot(std::chrono::seconds(30), this, [this] { keeps_app_.reset(); });
}

void RunController::write_session() {
    if (!recorder_) return;
    try {
        recorder_->finish();
    } catch (const std::exception& e) {
        emit log(tq("log.err", {{"t", std::string(e.what())}}));
    }
    recorder_.reset();
}

void RunController::on_finished() {
    write_session();
    // The pipeline object is the sender of this very signal: let it go once
    // the delivery is over.
    if (pipeline_) pipeline_.release()->deleteLater();
    btn_start_->setEnabled(true);
    btn_start_->setText(tq("btn.start"));
    paused_ = false;
    offline_since_.reset();
    offline_tick_->stop();
    if (delayed_) {
        delayed_ = false;
        emit delayed(false);
    }
    mic_.set_level(0);
    emit running(false);
    // A stale partial line would stay on screen with nothing to replace it.
    boards_.set_partial(QString());
    mic_.release();
    account_.set_run_active(false);
    account_.refresh_quota();
    // A closed panel kept the program alive for this moment only.
    keeps_app_.reset();
    emit ended();
}

void RunController::on_failed(const RunFailure& failure) {
    const QString first = qs(run_failure_text(failure));
    emit log(tq("log.err", {{"t", first.toStdString() + "\n" + failure.trace}}));
    if (failure.kind == RunFailureKind::certificate) {
        const QString text = tq("err.ssl", {{"hosts", ssl_hosts()}});
        emit log(text);
        QMessageBox::warning(window_, tq("dlg.error"), text);
        return;
    }
    if (failure.kind == RunFailureKind::quota_exhausted && account_.plan() == "free") {
        QTimer::singleShot(0, &account_, &AccountBar::offer_subscribe);
        return;
    }
    QMessageBox::critical(window_, tq("dlg.error"), first);
}

// Only levels the bar repaints for cross to the GUI thread; the filter runs on
// the run's own thread.
std::function<bool(double level)> RunController::level_filter() const {
    return [throttle = LevelThrottle(), step = mic_.visible_step()](double v) mutable {
        return throttle.pass(v, step->load(std::memory_order_relaxed));
    };
}

void RunController::on_paused(bool paused) {
    paused_ = paused;
    show_run_state();
}

// An outage shows on the button, counting its seconds; the log gets one line
// for it, when it is over.
void RunController::on_status(const RunStatus& status) {
    switch (status.kind) {
        case RunStatusKind::reconnecting:
            offline_since_ = std::chrono::steady_clock::now();
            offline_tick_->start();
            if (!delayed_) {
                delayed_ = true;
                emit delayed(true);
            }
            show_run_state();
            return;
        case RunStatusKind::reconnected:
            offline_since_.reset();
            offline_tick_->stop();
            show_run_state();
            break;
        case RunStatusKind::caught_up:
            if (delayed_) {
                delayed_ = false;
                emit delayed(false);
            }
            return;
        default:
            break;
    }
    emit log(qs(run_status_text(status)));
}

void RunController::show_run_state() {
    if (!pipeline_) return;
    if (offline_since_) {
        const auto offline = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - *offline_since_);
        btn_start_->setText(
            tq("btn.reconnecting", {{"s", static_cast<long long>(offline.count())}}));
        return;
    }
    btn_start_->setText(tq(paused_ ? "btn.pausedstop" : "btn.stop"));
}

}  // namespace norvale
