#include "ui/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QEventLoopLocker>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>

#include "account/service_hosts.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "engine/audio.h"
#include "engine/pipeline.h"
#include "subtitles/sessions.h"
#include "subtitles/subtitle_dialog.h"
#include "ui/caption_page_panel.h"
#include "ui/level_bar.h"
#include "ui/level_monitor.h"
#include "ui/overlay.h"
#include "ui/texts.h"

namespace norvale {
namespace {

// Selects the item whose data equals `value`; the first item when none does.
void select_data(QComboBox* box, const QString& value) {
    const int i = box->findData(value);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

QWidget* with_button(QWidget* field, QPushButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}

}  // namespace

MainWindow::MainWindow(User user, PanelPeriods periods)
    : user_(std::move(user)),
      periods_(periods),
      // The audio thread may drop the last reference; a QObject must die on its
      // own thread. On that thread it goes at once: a deferred delete would never
      // run once the event loop has ended.
      level_bridge_(new LevelBridge,
                    [](LevelBridge* b) {
                        if (QThread::currentThread() == b->thread())
                            delete b;
                        else
                            b->deleteLater();
                    }),
      device_lister_(std::make_unique<DeviceLister>()),
      monitor_opener_(std::make_unique<MonitorOpener>()) {
    setWindowTitle(qs(t("app.title", {{"v", std::string(APP_VERSION)}})));
    settings_ = Settings::load();
    connect(level_bridge_.get(), &LevelBridge::level, this, &MainWindow::set_level);
    save_later_ = new QTimer(this);
    save_later_->setSingleShot(true);
    save_later_->setInterval(SAVE_DELAY_MS);
    connect(save_later_, &QTimer::timeout, this, &MainWindow::save_settings);
    build();
    load_into_ui();
    connect(cb_mic, &QComboBox::currentIndexChanged, this, &MainWindow::start_monitor);
    if (auto warning = take_credential_store_warning()) append_log(qs(*warning));
    if (auto notice = take_standin_notice()) append_log(qs(*notice));
    start_monitor();
    refresh_quota();
    check_for_update();
    // The window's minimum (560, or more when the content needs it) holds from here on.
    layout()->activate();
}

MainWindow::~MainWindow() {
    if (save_later_->isActive()) save_settings();
    stop_monitor();
    // Only reached after the run's end, or at the program's exit: a run still under
    // way is asked to stop and joined by the task runner; its late signals go nowhere.
    pipeline_.reset();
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

    auto* account = new QHBoxLayout;
    // Rich text for the bold address; the address itself is outside text.
    const auto email = qs(user_.email).toHtmlEscaped().toStdString();
    lbl_user = new QLabel(qs(t("lbl.login", {{"email", email}})));
    lbl_user->setTextFormat(Qt::RichText);
    lbl_quota = new QLabel(tq("quota.checking"));
    lbl_quota->setStyleSheet("color:#555;");
    btn_billing = new QPushButton(tq("btn.subscribe"));
    btn_billing->setStyleSheet("font-weight:bold;");
    btn_billing->hide();
    connect(btn_billing, &QPushButton::clicked, this, &MainWindow::open_billing);
    btn_logout = new QPushButton(tq("btn.logout"));
    btn_logout->setFlat(true);
    connect(btn_logout, &QPushButton::clicked, this, &MainWindow::sign_out_clicked);
    cb_uilang = new QComboBox;
    cb_uilang->addItem(QStringLiteral("한국어"), "ko");
    cb_uilang->addItem(QStringLiteral("English"), "en");
    cb_uilang->setCurrentIndex(get_lang() == "en" ? 1 : 0);
    connect(cb_uilang, &QComboBox::currentIndexChanged, this, &MainWindow::change_lang);
    account->addWidget(lbl_user);
    account->addStretch();
    account->addWidget(lbl_quota);
    account->addWidget(btn_billing);
    account->addWidget(btn_logout);
    account->addWidget(cb_uilang);
    root->addLayout(account);

    auto* input = new QGroupBox(tq("grp.input"));
    auto* input_form = new QFormLayout(input);
    cb_mic = new QComboBox;
    auto* btn_refresh_mic = new QPushButton(tq("btn.refresh"));
    connect(btn_refresh_mic, &QPushButton::clicked, this, &MainWindow::refresh_devices);
    input_form->addRow(tq("lbl.mic"), with_button(cb_mic, btn_refresh_mic));
    level = new LevelBar;
    level->setRange(0, 100);
    level->setTextVisible(false);
    level->setFixedHeight(8);
    input_form->addRow(tq("lbl.level"), level);
    cb_src = new QComboBox;
    cb_tgt = new QComboBox;
    for (const auto& lang : LANGUAGES) {
        const QString text = qs(lang.name) + " (" + qs(lang.code) + ")";
        cb_src->addItem(text, qs(lang.code));
        cb_tgt->addItem(text, qs(lang.code));
    }
    input_form->addRow(tq("lbl.srclang"), cb_src);
    input_form->addRow(tq("lbl.tgtlang"), cb_tgt);
    root->addWidget(input);

    auto* ai = new QGroupBox(tq("grp.ai"));
    auto* ai_form = new QFormLayout(ai);
    cb_stt = new QComboBox;
    cb_stt->addItem(QStringLiteral("Deepgram (nova-3 스트리밍, 권장)"), "deepgram");
    cb_stt->addItem(QStringLiteral("OpenAI Realtime (gpt-4o-mini-transcribe)"), "openai");
    ai_form->addRow(tq("lbl.stt"), cb_stt);
    ed_dg = new QLineEdit;
    ed_dg->setEchoMode(QLineEdit::Password);
    ed_dg->setPlaceholderText(QStringLiteral("DEEPGRAM_API_KEY (env 우선)"));
    ai_form->addRow(QStringLiteral("Deepgram 키"), ed_dg);
    ed_oa = new QLineEdit;
    ed_oa->setEchoMode(QLineEdit::Password);
    ed_oa->setPlaceholderText(QStringLiteral("OPENAI_API_KEY (env 우선)"));
    ai_form->addRow(QStringLiteral("OpenAI 키"), ed_oa);
    ed_model = new QLineEdit;
    ed_model->setPlaceholderText(QStringLiteral("gpt-4.1-nano"));
    ai_form->addRow(tq("lbl.trmodel"), ed_model);
    ai->hide();  // developer settings: kept out of sight, still loaded and saved
    root->addWidget(ai);

    auto* output = new QGroupBox(tq("grp.output"));
    auto* out_form = new QFormLayout(output);
    cb_screen = new QComboBox;
    auto* btn_refresh_screen = new QPushButton(tq("btn.refresh"));
    connect(btn_refresh_screen, &QPushButton::clicked, this, &MainWindow::refresh_screens);
    out_form->addRow(tq("lbl.monitor"), with_button(cb_screen, btn_refresh_screen));
    cb_pos = new QComboBox;
    cb_pos->addItem(tq("opt.bottom"), "bottom");
    cb_pos->addItem(tq("opt.top"), "top");
    out_form->addRow(tq("lbl.pos"), cb_pos);
    sp_font = new QSpinBox;
    sp_font->setRange(14, 120);
    out_form->addRow(tq("lbl.font"), sp_font);
    sp_lines = new QSpinBox;
    sp_lines->setRange(1, 4);
    out_form->addRow(tq("lbl.lines"), sp_lines);
    sl_opacity = new QSlider(Qt::Horizontal);
    sl_opacity->setRange(0, 100);
    out_form->addRow(tq("lbl.opacity"), sl_opacity);
    sp_clear = new QDoubleSpinBox;
    sp_clear->setRange(1, 60);
    sp_clear->setSuffix(tq("suffix.sec"));
    out_form->addRow(tq("lbl.clear"), sp_clear);
    chk_src = new QCheckBox(tq("chk.showsrc"));
    out_form->addRow(QString(), chk_src);
    sp_pause = new QDoubleSpinBox;
    sp_pause->setRange(0, 60);
    sp_pause->setDecimals(1);
    sp_pause->setSingleStep(0.5);
    sp_pause->setSuffix(tq("suffix.min"));
    sp_pause->setSpecialValueText(tq("opt.none"));
    sp_pause->setToolTip(tq("tip.pause"));
    out_form->addRow(tq("lbl.pause"), sp_pause);
    caption_page = new CaptionPagePanel(settings_);
    connect(caption_page, &CaptionPagePanel::log, this, &MainWindow::append_log);
    connect(caption_page, &CaptionPagePanel::changed, this, &MainWindow::save_settings);
    out_form->addRow(QString(), caption_page);
    root->addWidget(output);

    auto* buttons = new QHBoxLayout;
    btn_preview = new QPushButton(tq("btn.preview"));
    connect(btn_preview, &QPushButton::clicked, this, &MainWindow::preview);
    btn_subtitle = new QPushButton(tq("sub.btn"));
    connect(btn_subtitle, &QPushButton::clicked, this, &MainWindow::open_subtitles);
    btn_start = new QPushButton(tq("btn.start"));
    btn_start->setStyleSheet("font-weight:bold; padding:8px 20px;");
    connect(btn_start, &QPushButton::clicked, this, &MainWindow::toggle_run);
    buttons->addWidget(btn_preview);
    buttons->addWidget(btn_subtitle);
    buttons->addStretch();
    buttons->addWidget(btn_start);
    root->addLayout(buttons);

    root->addWidget(new QLabel(tq("lbl.log")));
    log = new QTextEdit;
    log->setReadOnly(true);
    log->setFixedHeight(160);
    log->setTextInteractionFlags(Qt::NoTextInteraction);
    log->setContextMenuPolicy(Qt::NoContextMenu);
    log->setAcceptDrops(false);
    root->addWidget(log);

    connect(cb_screen, &QComboBox::currentIndexChanged, this, &MainWindow::apply_overlay_settings);
    connect(cb_pos, &QComboBox::currentIndexChanged, this, &MainWindow::apply_overlay_settings);
    connect(sp_font, &QSpinBox::valueChanged, this, &MainWindow::apply_overlay_settings);
    connect(sp_lines, &QSpinBox::valueChanged, this, &MainWindow::apply_overlay_settings);
    connect(sl_opacity, &QSlider::valueChanged, this, &MainWindow::apply_overlay_settings);
    connect(sp_clear, &QDoubleSpinBox::valueChanged, this, &MainWindow::apply_overlay_settings);
    connect(chk_src, &QCheckBox::toggled, this, &MainWindow::apply_overlay_settings);
}

void MainWindow::load_into_ui() {
    refresh_devices();
    refresh_screens();
    select_data(cb_src, qs(settings_.source_lang));
    select_data(cb_tgt, qs(settings_.target_lang));
    select_data(cb_stt, qs(settings_.stt_provider));
    ed_dg->setText(qs(settings_.deepgram_api_key));
    ed_oa->setText(qs(settings_.openai_api_key));
    ed_model->setText(qs(settings_.translate_model));
    select_data(cb_pos, qs(settings_.position));
    sp_font->setValue(settings_.font_size);
    sp_lines->setValue(settings_.max_lines);
    sl_opacity->setValue(static_cast<int>(settings_.overlay_opacity * 100));
    sp_clear->setValue(settings_.clear_after_sec);
    chk_src->setChecked(settings_.show_source);
    sp_pause->setValue(settings_.silence_pause_min);
    caption_page->load();
}

void MainWindow::read_from_ui() {
    read_widgets();
    save_settings();
}

void MainWindow::read_widgets() {
    // Before the first listing arrives the box is empty: the saved choice stays.
    if (!listing_devices() || cb_mic->count() > 0) {
        const QVariant mic = cb_mic->currentData();
        settings_.input_device = mic.isValid() ? std::optional<int>(mic.toInt()) : std::nullopt;
    }
    settings_.source_lang = cb_src->currentData().toString().toStdString();
    settings_.target_lang = cb_tgt->currentData().toString().toStdString();
    settings_.stt_provider = cb_stt->currentData().toString().toStdString();
    settings_.deepgram_api_key = ed_dg->text().trimmed().toStdString();
    settings_.openai_api_key = ed_oa->text().trimmed().toStdString();
    const auto model = ed_model->text().trimmed();
    settings_.translate_model = model.isEmpty() ? "gpt-4.1-nano" : model.toStdString();
    const QVariant screen = cb_screen->currentData();
    settings_.screen_index = screen.isValid() ? screen.toInt() : 0;
    settings_.position = cb_pos->currentData().toString().toStdString();
    settings_.font_size = sp_font->value();
    settings_.max_lines = sp_lines->value();
    settings_.overlay_opacity = sl_opacity->value() / 100.0;
    settings_.clear_after_sec = sp_clear->value();
    settings_.show_source = chk_src->isChecked();
    settings_.silence_pause_min = sp_pause->value();
}

// A failed save is logged once per distinct failure; every caller goes on.
void MainWindow::save_settings() {
    save_later_->stop();  // this save covers a pending one
    try {
        settings_.save();
        last_save_failure_.clear();
    } catch (const std::exception& e) {
        const auto message = QString::fromUtf8(e.what());
        if (message != last_save_failure_)
            append_log(qs(t("log.err", {{"t", std::string(e.what())}})));
        last_save_failure_ = message;
    }
    if (auto warning = take_credential_store_warning()) append_log(qs(*warning));
    if (auto notice = take_standin_notice()) append_log(qs(*notice));
}

// PortAudio's listing loads every ALSA plugin (about 100 ms): it runs on a
// worker and the box fills in when it arrives; until then the old list stays.
void MainWindow::refresh_devices() {
    device_lister_->list(
        this, [this](const std::vector<InputDevice>& d) { fill_devices(d); },
        [this](const QString& message) {
            append_log(qs(t("log.micfail", {{"t", message.toStdString()}})));
            fill_devices({});
        });
}

bool MainWindow::listing_devices() const {
    return device_lister_->pending();
}

void MainWindow::fill_devices(const std::vector<InputDevice>& devices) {
    {
        // One monitor start for the refill, not one per passing selection.
        const QSignalBlocker quiet(cb_mic);
        cb_mic->clear();
        for (const auto& d : devices) {
            QString text = QString::fromStdString(d.name);
            if (d.is_default) text += tq("mic.default");
            cb_mic->addItem(text, d.index);
        }
        if (settings_.input_device) {
            const int i = cb_mic->findData(*settings_.input_device);
            if (i >= 0) cb_mic->setCurrentIndex(i);
        }
    }
    start_monitor();
    emit devices_listed();
}

void MainWindow::refresh_screens() {
    const int noted = settings_.screen_index;
    cb_screen->clear();
    const auto screens = QGuiApplication::screens();
    const auto* primary = QGuiApplication::primaryScreen();
    for (int i = 0; i < screens.size(); ++i) {
        const auto* s = screens[i];
        const auto g = s->geometry();
        QString text = QString("%1: %2 %3×%4 @(%5,%6)")
                           .arg(i + 1)
                           .arg(s->name())
                           .arg(g.width())
                           .arg(g.height())
                           .arg(g.x())
                           .arg(g.y());
        if (s == primary) text += tq("screen.primary");
        cb_screen->addItem(text, i);
    }
    cb_screen->setCurrentIndex(noted < 0 ? -1 : std::min(noted, cb_screen->count() - 1));
}

// The stream opens on a worker; the panel stays responsive meanwhile.
void MainWindow::start_monitor() {
    stop_monitor();
    if (pipeline_) return;
    const QVariant device = cb_mic->currentData();
    if (!device.isValid()) return;
    // Only changes the bar repaints for cross to the GUI thread, one per host buffer at most.
    auto on_level = [bridge = level_bridge_, step = level->visible_step(),
                     throttle = LevelThrottle(MONITOR_LEVEL_INTERVAL_MS)](double v) mutable {
        if (throttle.pass(v, step->load(std::memory_order_relaxed))) emit bridge->level(v);
    };
    monitor_opener_->open(
        device.toInt(), std::move(on_level),
        [this](std::shared_ptr<MicCapture> capture) { monitor_ = std::move(capture); },
        [this](const QString& message) {
            append_log(qs(t("log.micfail", {{"t", message.toStdString()}})));
        });
}

void MainWindow::stop_monitor() {
    monitor_opener_->cancel();
    if (!monitor_) return;
    try {
        monitor_->stop();
    } catch (const std::exception&) {
        // The stream is gone either way.
    }
    monitor_.reset();
}

void MainWindow::set_level(double value) {
    level->setValue(level_percent(value));
}

// A run reports every block's level; the bar shows the ones it would repaint
// for, at most one per two blocks, as in idle.
void MainWindow::on_run_level(double value) {
    if (run_levels_.pass(value, level->visible_step()->load(std::memory_order_relaxed)))
        set_level(value);
}

CaptionOverlay* MainWindow::ensure_overlay() {
    if (!overlay_) {
        overlay_ = std::make_unique<CaptionOverlay>(settings_);
        caption_page->follow(overlay_.get());
    }
    overlay_->refresh_settings();
    overlay_->show();
    return overlay_.get();
}

void MainWindow::apply_overlay_settings() {
    if (!overlay_) return;
    read_widgets();
    overlay_->refresh_settings();
    save_later_->start();
}

void MainWindow::preview() {
    read_from_ui();
    ensure_overlay()->add_line(tq("preview.src"), tq("preview.dst"));
}

void MainWindow::open_subtitles() {
    const std::string formats = settings_.subtitle_formats;
    SubtitleDialog dialog(this, settings_, user_);
    dialog.exec();
    if (settings_.subtitle_formats != formats) save_later_->start();
}

void MainWindow::change_lang() {
    const auto lang = cb_uilang->currentData().toString().toStdString();
    if (lang == get_lang()) return;
    set_lang(lang);
    settings_.ui_lang = lang;
    save_settings();
    emit lang_changed();
}

void MainWindow::sign_out_clicked() {
    if (pipeline_) {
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
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(message);
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    read_from_ui();
    device_lister_->cancel();  // a late listing must not start a monitor
    stop_monitor();
    closed_ = true;
    if (pipeline_) {
        // The window hides at once; the run ends in the background. Keep the event
        // loop alive until on_finished has written the session, even when this was
        // the last window.
        pipeline_->request_stop();
        if (!run_keeps_app_) {
            run_keeps_app_ = std::make_unique<QEventLoopLocker>();
            // A run that never reports its end must not keep the program forever.
            QTimer::singleShot(std::chrono::seconds(30), this, [this] { run_keeps_app_.reset(); });
        }
    }
    if (overlay_) overlay_->close();
    caption_page->shutdown();  // frees the port for a panel that replaces this one
    QMainWindow::closeEvent(event);
    if (!pipeline_) emit retired();
}

}  // namespace norvale
