#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cstdlib>

#include "account/service_hosts.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "subtitles/subtitle_dialog.h"
#include "ui/caption_board.h"
#include "ui/caption_page_panel.h"
#include "ui/named.h"
#include "ui/overlay.h"
#include "ui/texts.h"

namespace norvale {

MainWindow::MainWindow(User user, PanelPeriods periods, CaptionTimingLog* caption_timing)
    : user_(std::move(user)), periods_(periods), caption_timing_(caption_timing) {
    setWindowTitle(qs(t("app.title", {{"v", std::string(APP_VERSION)}})));
    settings_ = Settings::load();
    boards_ = std::make_unique<CaptionBoards>(settings_);
    mic_ = std::make_unique<MicMonitor>(settings_);
    form_ = std::make_unique<SettingsForm>(settings_, *mic_);
    account_ = named(new AccountBar(user_, settings_, periods_.billing_refresh), "account");
    run_ = std::make_unique<RunController>(
        this, user_, periods_.heartbeat, *account_, *mic_, *boards_,
        [this] { return prepare_run(); }, caption_timing_);
    build();
    connect_parts();
    load_into_ui();
    if (auto warning = take_credential_store_warning()) append_log(qs(*warning));
    // The services are asked over the network, so the notice follows a moment later.
    standin_task_ = run_async(
        []() -> QString {
            const auto notice = take_standin_notice();
            return notice ? qs(*notice) : QString();
        },
        [this](const QVariant& v) {
            if (!v.toString().isEmpty()) append_log(v.toString());
        });
    mic_->start();
    account_->refresh_quota();
    account_->check_for_update();
    // The window's minimum (560, or more when the content needs it) holds from here on.
    layout()->activate();
}

MainWindow::~MainWindow() {
    form_->flush();
    mic_->stop();
}

void MainWindow::build() {
    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    setCentralWidget(central);
    // The 560 px minimum is a strut in the layout, not a minimum set on the window:
    // that would stop the layout from growing the window when the account row needs
    // more room (a long address, the remaining time, the subscription button), and
    // the row would be cut instead.
    const QMargins margins = root->contentsMargins();
    root->addStrut(560 - margins.left() - margins.right());
    root->addWidget(account_);
    root->addWidget(form_->build_input(mic_->device_row(), mic_->level_bar()));
    root->addWidget(form_->build_ai());
    caption_page_ = named(new CaptionPagePanel(settings_, *boards_), "caption_page");
    root->addWidget(form_->build_output(caption_page_));
    root->addLayout(build_buttons());
    root->addWidget(new QLabel(tq("lbl.log")));
    root->addWidget(build_log());
}

QBoxLayout* MainWindow::build_buttons() {
    auto* buttons = new QHBoxLayout;
    auto* btn_preview = named(new QPushButton(tq("btn.preview")), "btn_preview");
    connect(btn_preview, &QPushButton::clicked, this, &MainWindow::preview);
    auto* btn_subtitle = named(new QPushButton(tq("sub.btn")), "btn_subtitle");
    connect(btn_subtitle, &QPushButton::clicked, this, &MainWindow::open_subtitles);
    buttons->addWidget(btn_preview);
    buttons->addWidget(btn_subtitle);
    buttons->addStretch();
    buttons->addWidget(run_->start_button());
    return buttons;
}

QWidget* MainWindow::build_log() {
    log_ = named(new QTextEdit, "log");
    log_->setReadOnly(true);
    log_->setFixedHeight(160);
    log_->setTextInteractionFlags(Qt::NoTextInteraction);
    log_->setContextMenuPolicy(Qt::NoContextMenu);
    log_->setAcceptDrops(false);
    return log_;
}

void MainWindow::connect_parts() {
    connect(account_, &AccountBar::log, this, &MainWindow::append_log);
    connect(account_, &AccountBar::sign_out_clicked, this, &MainWindow::sign_out_clicked);
    connect(account_, &AccountBar::language_chosen, this, &MainWindow::change_lang);
    connect(mic_.get(), &MicMonitor::log, this, &MainWindow::append_log);
    connect(form_.get(), &SettingsForm::log, this, &MainWindow::append_log);
    connect(form_.get(), &SettingsForm::style_changed, this, &MainWindow::apply_overlay_settings);
    connect(caption_page_, &CaptionPagePanel::log, this, &MainWindow::append_log);
    connect(caption_page_, &CaptionPagePanel::changed, form_.get(), &SettingsForm::save);
    connect(run_.get(), &RunController::log, this, &MainWindow::append_log);
    connect(run_.get(), &RunController::running, this, &MainWindow::set_run_locked);
    connect(run_.get(), &RunController::ended, this, [this] {
        if (closed_) emit retired();
    });
}

void MainWindow::load_into_ui() {
    mic_->refresh_devices();
    form_->load_into_ui();
    boards_->set_languages(caption_languages(settings_));
    caption_page_->load();
}

void MainWindow::read_from_ui() {
    form_->read_from_ui();
}

RunConfig MainWindow::prepare_run() {
    read_from_ui();
    boards_->set_languages(caption_languages(settings_));
    ensure_overlay();
    return RunConfig::from(settings_);
}

void MainWindow::set_run_locked(bool locked) {
    mic_->set_enabled(!locked);
    form_->enable_run_fields(!locked);
}

CaptionOverlay* MainWindow::ensure_overlay() {
    if (!overlay_)
        overlay_ = std::make_unique<CaptionOverlay>(settings_, *boards_, caption_timing_);
    overlay_->refresh_settings();
    caption_page_->restyle();
    overlay_->show();
    return overlay_.get();
}

void MainWindow::apply_overlay_settings() {
    if (!overlay_) return;
    form_->read_widgets();
    overlay_->refresh_settings();
    caption_page_->restyle();
    form_->save_later();
}

void MainWindow::preview() {
    read_from_ui();
    ensure_overlay();
    boards_->add(boards_->caption_lang(), tq("preview.src"), tq("preview.dst"),
                 CaptionState::complete, CaptionOrigin::preview);
}

void MainWindow::open_subtitles() {
    const std::string formats = settings_.subtitle_formats;
    SubtitleDialog dialog(this, settings_, user_);
    dialog.exec();
    if (settings_.subtitle_formats != formats) form_->save_later();
}

void MainWindow::change_lang(const QString& lang) {
    set_lang(lang.toStdString());
    settings_.ui_lang = lang.toStdString();
    form_->save();
    emit lang_changed();
}

void MainWindow::sign_out_clicked() {
    if (run_->active()) {
        QMessageBox::information(this, tq("btn.logout"), tq("dlg.logout.busy"));
        return;
    }
    norvale::sign_out();
    emit logout_requested();
    close();
}

void MainWindow::append_log(const QString& message) {
    const char* debug = std::getenv("NORVALE_DEBUG");
    if (debug && *debug) {
        QFile file(QString::fromStdString((data_dir() / "debug.log").string()));
        if (file.open(QIODevice::Append | QIODevice::Text)) {
            const auto line =
                QDateTime::currentDateTime().toString("HH:mm:ss") + " " + message + "\n";
            file.write(line.toUtf8());
        }
    }
    // Plain text: transcripts and server messages may contain markup.
    QTextCursor cursor(log_->document());
    cursor.movePosition(QTextCursor::End);
    if (!log_->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(message);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    read_from_ui();
    mic_->shutdown();
    closed_ = true;
    // The window hides at once; a run ends in the background and keeps the
    // event loop alive until its end has written the session, even when this
    // was the last window.
    run_->let_go();
    if (overlay_) overlay_->close();
    caption_page_->shutdown();  // frees the port for a panel that replaces this one
    QMainWindow::closeEvent(event);
    if (!run_->active()) emit retired();
}

}  // namespace norvale
