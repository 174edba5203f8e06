#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "account/service_hosts.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "subtitles/subtitle_dialog.h"
#include "ui/caption_board.h"
#include "ui/caption_page_panel.h"
#include "ui/glossary_control.h"
#include "ui/main_view.h"
#include "ui/named.h"
#include "ui/overlay.h"
#include "ui/sharing_panel.h"
#include "ui/sharing_status.h"
#include "ui/texts.h"

namespace norvale {

MainWindow::MainWindow(User user, PanelPeriods periods, CaptionTimingLog* caption_timing)
    : user_(std::move(user)), periods_(periods), caption_timing_(caption_timing) {
    setWindowTitle(qs(t("app.title", {{"v", std::string(APP_VERSION)}})));
    settings_ = Settings::load();
    boards_ = std::make_unique<CaptionBoards>(settings_);
    mic_ = std::make_unique<MicMonitor>(settings_);
    form_ = std::make_unique<SettingsForm>(settings_, *mic_);
    glossary_ = std::make_unique<GlossaryControl>(this, settings_);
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
    if (auto note = glossary_->take_load_note()) append_log(*note);
    mic_->start();
    account_->refresh_quota();
    account_->check_for_update();
    // The window's minimum (560, or more when the content needs it) holds from here on.
    layout()->activate();
    resize(sizeHint());
}

MainWindow::~MainWindow() {
    form_->flush();
    mic_->stop();
}

void MainWindow::build() {
    caption_page_ = named(new CaptionPagePanel(settings_, *boards_), "caption_page");
    auto* settings = new QWidget;
    auto* rows = new QVBoxLayout(settings);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->addWidget(account_);
    // The glossary's terms are what the recognizer listens for in the spoken language.
    rows->addWidget(form_->build_input(mic_->device_row(), mic_->level_bar(), glossary_->button()));
    rows->addWidget(form_->build_ai());
    rows->addWidget(form_->build_output());
    rows->addStretch();
    status_ = named(new SharingStatus, "lbl_sharing");
    view_ = named(
        new MainView(settings, status_, build_buttons(), new QLabel(tq("lbl.log")), build_log()),
        "main_view");
    sharing_ = named(new SharingPanel(caption_page_, form_->build_extra_languages()), "sharing");
    sharing_->hide();
    auto* central = new QWidget;
    auto* root = new QHBoxLayout(central);
    root->addWidget(view_, 1);
    root->addWidget(sharing_);
    setCentralWidget(central);
    // The 560 px minimum is a strut in the layout, not a minimum set on the window:
    // that would stop the layout from growing the window when the account row needs
    // more room (a long address, the remaining time, the subscription button), and
    // the row would be cut instead.
    const QMargins margins = root->contentsMargins();
    static_cast<QBoxLayout*>(view_->layout())->addStrut(560 - margins.left() - margins.right());
}

QBoxLayout* MainWindow::build_buttons() {
    auto* buttons = new QHBoxLayout;
    auto* btn_preview = named(new QPushButton(tq("btn.preview")), "btn_preview");
    connect(btn_preview, &QPushButton::clicked, this, &MainWindow::preview);
    auto* btn_subtitle = named(new QPushButton(tq("sub.btn")), "btn_subtitle");
    connect(btn_subtitle, &QPushButton::clicked, this, &MainWindow::open_subtitles);
    btn_sharing_ = named(new QPushButton(tq("btn.sharing")), "btn_sharing");
    btn_sharing_->setCheckable(true);
    connect(btn_sharing_, &QPushButton::toggled, this, &MainWindow::show_sharing);
    buttons->addWidget(btn_preview);
    buttons->addWidget(btn_subtitle);
    buttons->addWidget(btn_sharing_);
    buttons->addStretch();
    buttons->addWidget(run_->start_button());
    return buttons;
}

LogPane* MainWindow::build_log() {
    log_ = named(new LogPane, "log");
    log_->setReadOnly(true);
    log_->setTextInteractionFlags(Qt::NoTextInteraction);
    log_->setContextMenuPolicy(Qt::NoContextMenu);
    log_->setAcceptDrops(false);
    return log_;
}

void MainWindow::show_sharing(bool on) {
    if (on != btn_sharing_->isChecked()) btn_sharing_->setChecked(on);  // comes back here
    if (on != sharing_->isHidden()) return;
    // The window grows by the panel and gives its width back, so the main view
    // keeps its size.
    const int spacing = centralWidget()->layout()->spacing();
    const int width_before = width();
    const int panel = on ? 0 : sharing_->width() + spacing;
    sharing_->setVisible(on);
    if (!isVisible()) return;
    // The window's minimum follows now, not on a later turn of the event loop.
    centralWidget()->layout()->activate();
    layout()->activate();
    if (on)
        fit_to_screen({width_before + spacing + sharing_->sizeHint().width(), height()});
    else
        resize(std::max(minimumWidth(), width_before - panel), height());
}

bool MainWindow::sharing_shown() const {
    return !sharing_->isHidden();
}

// Sizes the window to `wanted` as far as the screen's free area allows, frame
// included, and moves the frame back onto it when it sticks out.
void MainWindow::fit_to_screen(QSize wanted) {
    const QScreen* on = QGuiApplication::screenAt(frameGeometry().center());
    if (!on) on = screen();
    if (!on) return;
    const QRect room = on->availableGeometry();
    QMargins frame(geometry().left() - frameGeometry().left(),
                   geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(),
                   frameGeometry().bottom() - geometry().bottom());
    // Not framed yet: a title bar's worth, so the frame the window manager
    // adds still fits.
    if (frame.isNull()) frame = QMargins(0, TITLE_BAR_ALLOWANCE, 0, 0);
    const QSize size = wanted.boundedTo(room.size().shrunkBy(frame)).expandedTo(minimumSize());
    resize(size);
    const QSize outer = size.grownBy(frame);
    const QPoint at(
        std::clamp(x(), room.left(), std::max(room.left(), room.right() + 1 - outer.width())),
        std::clamp(y(), room.top(), std::max(room.top(), room.bottom() + 1 - outer.height())));
    if (at != pos()) move(at);
}

void MainWindow::showEvent(QShowEvent* event) {
    if (!fitted_) {
        fitted_ = true;
        log_->setMaximumHeight(QWIDGETSIZE_MAX);  // the whole log, where the screen allows
        fit_to_screen(sizeHint());
    }
    QMainWindow::showEvent(event);
}

void MainWindow::set_broadcast_live(bool live) {
    broadcast_live_ = live;
    refresh_sharing_status();
}

void MainWindow::refresh_sharing_status() {
    SharingState state;
    if (auto* page = caption_page_->server()) state.caption_page = page->viewers();
    if (auto* audience = caption_page_->audience()) state.audience = audience->server().viewers();
    state.broadcast = broadcast_live_;
    status_->show_state(state);
    // Viewers come and go without telling: counted again while anything is on.
    if (state.any() && !sharing_poll_->isActive())
        sharing_poll_->start();
    else if (!state.any())
        sharing_poll_->stop();
}

void MainWindow::connect_parts() {
    connect(account_, &AccountBar::log, this, &MainWindow::append_log);
    connect(account_, &AccountBar::sign_out_clicked, this, &MainWindow::sign_out_clicked);
    connect(account_, &AccountBar::language_chosen, this, &MainWindow::change_lang);
    connect(mic_.get(), &MicMonitor::log, this, &MainWindow::append_log);
    connect(form_.get(), &SettingsForm::log, this, &MainWindow::append_log);
    connect(form_.get(), &SettingsForm::style_changed, this, &MainWindow::apply_overlay_settings);
    connect(form_.get(), &SettingsForm::recognizer_changed, this, [this] {
        form_->read_widgets();
        glossary_->refresh();
    });
    connect(glossary_.get(), &GlossaryControl::log, this, &MainWindow::append_log);
    connect(caption_page_, &CaptionPagePanel::log, this, &MainWindow::append_log);
    connect(caption_page_, &CaptionPagePanel::changed, form_.get(), &SettingsForm::save);
    connect(caption_page_, &CaptionPagePanel::serving_changed, this,
            &MainWindow::refresh_sharing_status);
    sharing_poll_ = new QTimer(this);
    sharing_poll_->setInterval(SHARING_POLL_MS);
    connect(sharing_poll_, &QTimer::timeout, this, &MainWindow::refresh_sharing_status);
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
    RunConfig config = RunConfig::from(settings_);
    config.glossary = glossary_->glossary();
    return config;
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
