#include "ui/caption_page_panel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <system_error>

#include "ui/overlay.h"
#include "ui/texts.h"

namespace norvale {

namespace {

// The page as the overlay's current settings style it.
net::SseServer::PageHandler page_for(const Settings& settings) {
    return [defaults = page_defaults(settings)](std::string_view query) {
        return caption_page_reply(query, defaults);
    };
}

}  // namespace

CaptionPagePanel::CaptionPagePanel(Settings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    // Two rows: the address is never cut, also at the panel's narrowest.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    auto* address = new QHBoxLayout;
    rows->addLayout(row);
    rows->addLayout(address);
    chk_capage_ = new QCheckBox(tq("chk.capage"));
    chk_capage_->setObjectName("chk_capage");
    chk_capage_->setToolTip(tq("tip.capage"));
    sp_capage_port_ = new QSpinBox;
    sp_capage_port_->setObjectName("sp_capage_port");
    // Above the privileged range; the page never needs more rights.
    sp_capage_port_->setRange(1024, 65535);
    sp_capage_port_->setPrefix(tq("lbl.capage.port") + " ");
    sp_capage_port_->setKeyboardTracking(false);  // one restart per edit, not per digit
    sp_capage_port_->setValue(DEFAULT_PORT);
    lbl_capage_url_ = new QLabel;
    lbl_capage_url_->setObjectName("lbl_capage_url");
    lbl_capage_url_->setTextFormat(Qt::PlainText);
    lbl_capage_url_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btn_capage_copy_ = new QPushButton(tq("btn.copy"));
    btn_capage_copy_->setObjectName("btn_capage_copy");
    row->addWidget(chk_capage_);
    row->addWidget(sp_capage_port_);
    row->addStretch();
    address->addWidget(lbl_capage_url_, 1);
    address->addWidget(btn_capage_copy_);
    connect(chk_capage_, &QCheckBox::toggled, this, &CaptionPagePanel::on_toggled);
    connect(sp_capage_port_, &QSpinBox::valueChanged, this, &CaptionPagePanel::on_port_changed);
    connect(btn_capage_copy_, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(url()); });
    show_state();
}

CaptionPagePanel::~CaptionPagePanel() = default;

void CaptionPagePanel::load() {
    const int port = settings_.caption_page_port;
    // 0 is off; a hand-edited value outside the box's range stays off too.
    if (port < sp_capage_port_->minimum() || port > sp_capage_port_->maximum()) return;
    {
        const QSignalBlocker quiet_box(chk_capage_), quiet_port(sp_capage_port_);
        sp_capage_port_->setValue(port);
        chk_capage_->setChecked(true);
    }
    QTimer::singleShot(0, this, [this, port] {
        if (!closed_ && chk_capage_->isChecked() && !server_) start(port);
    });
}

void CaptionPagePanel::follow(CaptionOverlay* overlay) {
    connect(overlay, &CaptionOverlay::line_added, this,
            [this](const QString& source, const QString& translated) {
                publish(feed_.add_line(source.toStdString(), translated.toStdString()));
            });
    connect(overlay, &CaptionOverlay::partial_changed, this,
            [this](const QString& text) { publish(feed_.set_partial(text.toStdString())); });
    connect(overlay, &CaptionOverlay::cleared, this, [this] { publish(feed_.clear()); });
    connect(overlay, &CaptionOverlay::settings_refreshed, this, &CaptionPagePanel::push_defaults);
}

void CaptionPagePanel::shutdown() {
    closed_ = true;
    stop();
}

QString CaptionPagePanel::url() const {
    if (!server_) return {};
    return QStringLiteral("http://127.0.0.1:%1/").arg(server_->port());
}

void CaptionPagePanel::on_toggled(bool on) {
    settings_.caption_page_port = on ? sp_capage_port_->value() : 0;
    emit changed();
    if (on)
        start(sp_capage_port_->value());
    else
        stop();
}

void CaptionPagePanel::on_port_changed(int port) {
    if (!chk_capage_->isChecked()) return;
    settings_.caption_page_port = port;
    emit changed();
    start(port);
}

void CaptionPagePanel::start(int port) {
    stop();
    if (closed_) return;
    try {
        server_ = std::make_unique<net::SseServer>(static_cast<unsigned short>(port),
                                                   page_for(settings_));
        server_->publish(nullptr, feed_.replay());
        emit log(tq("log.capage.on", {{"url", url().toStdString()}}));
    } catch (const std::system_error& e) {
        // The panel goes on; the setting stays, so the next start tries again.
        const QSignalBlocker quiet(chk_capage_);
        chk_capage_->setChecked(false);
        emit log(tq("log.capage.busy", {{"port", port}, {"t", std::string(e.what())}}));
    }
    show_state();
}

void CaptionPagePanel::stop() {
    server_.reset();
    show_state();
}

void CaptionPagePanel::show_state() {
    lbl_capage_url_->setText(url());
    btn_capage_copy_->setEnabled(server_ != nullptr);
}

void CaptionPagePanel::push_defaults() {
    if (!server_) return;
    server_->set_page(page_for(settings_));
}

// Serialised once here; the server's thread only hands the bytes on.
void CaptionPagePanel::publish(const CaptionFeed::Update& update) {
    if (server_) server_->publish(update.event, update.replay);
}

}  // namespace norvale
