// The control panel's run side: Start/Stop of a captioning run and its wiring,
// the quota line, the subscription offer and the billing pages.
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QEventLoopLocker>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "account/api.h"
#include "account/failure_text.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "engine/pipeline.h"
#include "net/endpoints.h"
#include "subtitles/sessions.h"
#include "ui/main_window.h"
#include "ui/overlay.h"
#include "ui/run_texts.h"
#include "ui/texts.h"

namespace norvale {
namespace {

std::string host_of(const std::string& url) {
    return QUrl(QString::fromStdString(url)).host().toStdString();
}

// Floor division, so that negative remainders still give minutes 0..59.
long long floor_div(long long a, long long b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

long long whole(const nlohmann::json& v) {
    return static_cast<long long>(std::trunc(v.get<double>()));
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

QString quota_text(long long remaining, long long allowance, const QString& plan) {
    const long long minutes = floor_div(remaining, 60);
    const long long hours = floor_div(minutes, 60);
    const long long minute_of_hour = minutes - 60 * hours;
    const std::string word = t(plan == "paid" ? "quota.paid" : "quota.free");
    const std::string tot =
        allowance != 0 ? t("quota.tot", {{"h", floor_div(allowance, 3600)}}) : std::string();
    return tq("quota.line", {{"plan", word}, {"h", hours}, {"m", minute_of_hour}, {"tot", tot}});
}

void MainWindow::toggle_run() {
    if (pipeline_)
        stop_run();
    else
        start_run();
}

void MainWindow::start_run() {
    if (pipeline_) return;
    read_from_ui();
    stop_monitor();
    ensure_overlay();
    recorder_ = std::make_unique<SessionRecorder>(settings_.source_lang);
    std::optional<User> user = user_;
    RunPeriods periods;
    periods.heartbeat_period = periods_.heartbeat;
    periods.heartbeat_tick = std::min(periods.heartbeat_tick, periods.heartbeat_period);
    pipeline_ = std::make_unique<CaptionPipeline>(RunConfig::from(settings_), user, periods);
    auto* p = pipeline_.get();
    connect(p, &CaptionPipeline::segment, this,
            [this](double start, double end, const QString& text) {
                if (recorder_) recorder_->add(start, end, text.toStdString());
            });
    connect(p, &CaptionPipeline::status, this,
            [this](const RunStatus& status) { append_log(qs(run_status_text(status))); });
    connect(p, &CaptionPipeline::partial, this, &MainWindow::on_partial);
    connect(p, &CaptionPipeline::final, this, [this](const QString& text) {
        append_log(tq("log.src", {{"t", text.toStdString()}}));
    });
    connect(p, &CaptionPipeline::translated, this, &MainWindow::on_translated);
    run_levels_ = LevelThrottle();
    connect(p, &CaptionPipeline::level, this, &MainWindow::on_run_level);
    connect(p, &CaptionPipeline::failed, this, &MainWindow::on_failed);
    connect(p, &CaptionPipeline::paused, this, &MainWindow::on_paused);
    connect(p, &CaptionPipeline::quota, this, &MainWindow::on_quota);
    connect(p, &CaptionPipeline::finished, this, &MainWindow::on_finished);
    p->start();
    btn_start->setText(tq("btn.stop"));
    set_controls_enabled(false);
}

void MainWindow::stop_run() {
    if (!pipeline_) return;
    pipeline_->request_stop();
    btn_start->setEnabled(false);
    append_log(tq("log.stopreq"));
}

bool MainWindow::run_active() const {
    return pipeline_ != nullptr;
}

void MainWindow::on_finished() {
    if (recorder_) {
        try {
            recorder_->finish();
        } catch (const std::exception& e) {
            append_log(tq("log.err", {{"t", std::string(e.what())}}));
        }
        recorder_.reset();
    }
    // The pipeline object is the sender of this very signal: let it go once
    // the delivery is over.
    if (pipeline_) pipeline_.release()->deleteLater();
    btn_start->setEnabled(true);
    btn_start->setText(tq("btn.start"));
    set_level(0);
    set_controls_enabled(true);
    // A stale partial line would stay on screen with nothing to replace it.
    if (overlay_) overlay_->set_partial(QString());
    if (!closed_) start_monitor();
    refresh_quota();
    // A closed panel kept the program alive for this moment only.
    run_keeps_app_.reset();
    if (closed_) emit retired();
}

void MainWindow::on_failed(const RunFailure& failure) {
    const QString first = qs(run_failure_text(failure));
    append_log(tq("log.err", {{"t", first.toStdString() + "\n" + failure.trace}}));
    if (failure.kind == RunFailureKind::certificate) {
        const QString text = tq("err.ssl", {{"hosts", ssl_hosts()}});
        append_log(text);
        QMessageBox::warning(this, tq("dlg.error"), text);
        return;
    }
    if (failure.kind == RunFailureKind::quota_exhausted && plan_ == "free") {
        QTimer::singleShot(0, this, &MainWindow::offer_subscribe);
        return;
    }
    QMessageBox::critical(this, tq("dlg.error"), first);
}

void MainWindow::on_paused(bool paused) {
    btn_start->setText(tq(paused ? "btn.pausedstop" : "btn.stop"));
}

void MainWindow::on_partial(const QString& text) {
    if (overlay_) overlay_->set_partial(text);
}

void MainWindow::on_translated(const QString& source, const QString& translated) {
    append_log(tq("log.tr", {{"t", translated.toStdString()}}));
    if (overlay_) overlay_->add_line(source, translated);
}

void MainWindow::set_controls_enabled(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{cb_mic, cb_src, cb_tgt, cb_stt, ed_dg, ed_oa,
                                                      ed_model, sp_pause})
        w->setEnabled(on);
}

void MainWindow::refresh_quota() {
    if (settings_.direct_mode()) {
        lbl_quota->setText(tq("quota.dev"));
        return;
    }
    auto user = user_;
    quota_task_ = run_async(
        [user]() -> QVariantList {
            ApiClient api(user);
            const auto me = api.me();
            // Answers that lack a figure change nothing (an empty list).
            if (!me.contains("remainingSec") || !me.contains("allowanceSec") ||
                !me.contains("plan") || !me["remainingSec"].is_number() ||
                !me["allowanceSec"].is_number())
                return {};
            const auto plan =
                me["plan"].is_string() ? me["plan"].get<std::string>() : std::string();
            return {whole(me["remainingSec"]), whole(me["allowanceSec"]),
                    QString::fromStdString(plan)};
        },
        [this](const QVariant& v) {
            const auto list = v.toList();
            if (list.size() != 3) return;
            on_quota(list[0].toLongLong(), list[1].toLongLong(), list[2].toString());
        },
        [this](const QString&) { lbl_quota->setText(tq("quota.fail")); });
}

void MainWindow::on_quota(long long remaining, long long allowance, const QString& plan) {
    lbl_quota->setTextFormat(Qt::RichText);
    lbl_quota->setText(quota_text(remaining, allowance, plan));
    lbl_quota->setStyleSheet(remaining <= 600 ? "color:#c00;" : "color:#555;");
    if (!plan.isEmpty()) {
        plan_ = plan;
        btn_billing->setText(tq(plan == "paid" ? "btn.manage" : "btn.subscribe"));
        btn_billing->show();
    }
    if (remaining <= 0 && plan == "free" && !pipeline_) offer_subscribe();
}

void MainWindow::offer_subscribe() {
    const auto answer =
        QMessageBox::question(this, tq("dlg.exhausted.title"), tq("dlg.exhausted.body"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) open_billing();
}

void MainWindow::open_billing() {
    btn_billing->setEnabled(false);
    const bool paid = plan_ == "paid";
    auto user = user_;
    billing_task_ = run_async(
        [user, paid]() -> QString {
            ApiClient api(user);
            return QString::fromStdString(paid ? api.portal_url() : api.checkout_url());
        },
        [this](const QVariant& v) {
            QDesktopServices::openUrl(QUrl(v.toString()));
            append_log(tq("log.billing.opened"));
            btn_billing->setEnabled(true);
            QTimer::singleShot(periods_.billing_refresh, this, &MainWindow::refresh_quota);
        },
        [this](const std::exception_ptr& failure) {
            btn_billing->setEnabled(true);
            QMessageBox::warning(this, tq("dlg.billing"), qs(failure_text(failure)));
        });
}

void MainWindow::check_for_update() {
    update_task_ = run_async(
        []() -> QVariantList {
            const auto update = check_update(std::string(APP_VERSION));
            if (!update) return {};
            return {QString::fromStdString(update->version), QString::fromStdString(update->url)};
        },
        [this](const QVariant& v) {
            const auto list = v.toList();
            if (list.size() != 2) return;
            append_log(tq("log.update", {{"v", list[0].toString().toStdString()},
                                         {"url", list[1].toString().toStdString()}}));
        });
}

}  // namespace norvale
