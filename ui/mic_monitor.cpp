#include "ui/mic_monitor.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QThread>

#include "app/i18n.h"
#include "engine/audio.h"
#include "ui/level_bar.h"
#include "ui/level_monitor.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {

MicMonitor::MicMonitor(const Settings& settings)
    : settings_(settings),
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
    // Made without a parent, like every field of the panel: each joins the tab
    // order where the window's layout places it.
    device_row_ = new QWidget;
    auto* row = new QHBoxLayout(device_row_);
    row->setContentsMargins(0, 0, 0, 0);
    cb_mic_ = named(new QComboBox, "cb_mic");
    auto* refresh = named(new QPushButton(tq("btn.refresh")), "btn_refresh_mic");
    connect(refresh, &QPushButton::clicked, this, &MicMonitor::refresh_devices);
    row->addWidget(cb_mic_, 1);
    row->addWidget(refresh);
    level_ = named(new LevelBar, "level");
    level_->setRange(0, 100);
    level_->setTextVisible(false);
    level_->setFixedHeight(8);
    connect(level_bridge_.get(), &LevelBridge::level, this, &MicMonitor::set_level);
    connect(cb_mic_, &QComboBox::currentIndexChanged, this, [this] {
        keeps_missing_ = false;  // the user's own pick
        start();
    });
}

MicMonitor::~MicMonitor() {
    stop();
}

QWidget* MicMonitor::level_bar() const {
    return level_;
}

void MicMonitor::refresh_devices() {
    device_lister_->list(
        this, [this](const InputListing& l) { fill_devices(l); },
        [this](const QString& message) {
            emit log(qs(t("log.micfail", {{"t", message.toStdString()}})));
            fill_devices({});
        });
}

bool MicMonitor::listing_devices() const {
    return device_lister_->pending();
}

namespace {

void add_header(QComboBox* cb, const QString& text) {
    cb->insertSeparator(cb->count());
    cb->addItem(text);
    auto* model = qobject_cast<QStandardItemModel*>(cb->model());
    if (!model) return;
    QStandardItem* item = model->item(cb->count() - 1);
    item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
    QFont font = item->font();
    font.setBold(true);
    item->setFont(font);
}

// The sound server's sources: the inputs, then what the computer plays.
void add_sources(QComboBox* cb, const std::vector<SoundSource>& sources) {
    auto name = [](const SoundSource& s) {
        QString text = QString::fromStdString(s.description);
        if (s.is_default) text += tq("mic.default");
        return text;
    };
    cb->addItem(tq("mic.sysdefault"), QString(DEFAULT_INPUT_SOURCE));
    for (const auto& s : sources)
        if (!s.monitor) cb->addItem(name(s), QString::fromStdString(s.name));
    add_header(cb, tq("mic.plays"));
    cb->addItem(tq("mic.outdefault"), QString(DEFAULT_OUTPUT_SOUND));
    for (const auto& s : sources)
        if (s.monitor) cb->addItem(name(s), QString::fromStdString(s.name));
    cb->addItem(tq("mic.mixed"), QString(MIXED_SOURCES));
}

}  // namespace

void MicMonitor::fill_devices(const InputListing& listing) {
    {
        // One monitor start for the refill, not one per passing selection.
        const QSignalBlocker quiet(cb_mic_);
        cb_mic_->clear();
        keeps_missing_ = false;
        if (listing.sound_server) {
            add_sources(cb_mic_, listing.sources);
            const QString saved = QString::fromStdString(settings_.input_source);
            const int i = saved.isEmpty() ? -1 : cb_mic_->findData(saved);
            if (i >= 0) {
                cb_mic_->setCurrentIndex(i);
            } else if (!saved.isEmpty()) {
                // Unplugged, perhaps: the default input now, and the saved choice
                // stays until the user picks another.
                keeps_missing_ = true;
                emit log(qs(t("st.micfallback", {{"name", settings_.input_source}})));
            }
        } else {
            for (const auto& d : listing.devices) {
                QString text = QString::fromStdString(d.name);
                if (d.is_default) text += tq("mic.default");
                cb_mic_->addItem(text, d.index);
            }
            if (settings_.input_device) {
                const int i = cb_mic_->findData(*settings_.input_device);
                if (i >= 0) cb_mic_->setCurrentIndex(i);
            }
        }
    }
    start();
    emit devices_listed();
}

// The stream opens on a worker; the panel stays responsive meanwhile.
void MicMonitor::start() {
    stop();
    if (held_) return;
    const QVariant device = cb_mic_->currentData();
    if (!device.isValid()) return;
    // Only changes the bar repaints for cross to the GUI thread, one per host buffer at most.
    auto on_level = [bridge = level_bridge_, step = level_->visible_step(),
                     throttle = LevelThrottle(MONITOR_LEVEL_INTERVAL_MS)](double v) mutable {
        if (throttle.pass(v, step->load(std::memory_order_relaxed))) emit bridge->level(v);
    };
    const InputChoice choice = device.typeId() == QMetaType::QString
                                   ? InputChoice::of(std::nullopt, device.toString().toStdString())
                                   : InputChoice(device.toInt());
    monitor_opener_->open(
        choice, std::move(on_level),
        [this](std::shared_ptr<MicCapture> capture) { monitor_ = std::move(capture); },
        [this](const QString& message) {
            emit log(qs(t("log.micfail", {{"t", message.toStdString()}})));
        });
}

void MicMonitor::stop() {
    monitor_opener_->cancel();
    if (!monitor_) return;
    try {
        monitor_->stop();
    } catch (const std::exception&) {
        // The stream is gone either way.
    }
    monitor_.reset();
}

void MicMonitor::set_level(double value) {
    level_->setValue(level_percent(value));
}

std::shared_ptr<const std::atomic<int>> MicMonitor::visible_step() const {
    return level_->visible_step();
}

void MicMonitor::hold() {
    held_ = true;
    stop();
}

void MicMonitor::release() {
    held_ = false;
    if (!closed_) start();
}

void MicMonitor::shutdown() {
    closed_ = true;
    device_lister_->cancel();  // a late listing must not start a monitor
    stop();
}

void MicMonitor::read_choice(Settings& settings) const {
    if (listing_devices() && cb_mic_->count() == 0) return;
    if (keeps_missing_) return;
    const QVariant mic = cb_mic_->currentData();
    if (mic.typeId() == QMetaType::QString) {
        settings.input_source = mic.toString().toStdString();
        settings.input_device = std::nullopt;
        return;
    }
    settings.input_device = mic.isValid() ? std::optional<int>(mic.toInt()) : std::nullopt;
    settings.input_source.clear();
}

void MicMonitor::set_enabled(bool on) {
    cb_mic_->setEnabled(on);
}

}  // namespace norvale
