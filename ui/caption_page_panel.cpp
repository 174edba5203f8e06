/*
 * Runs two caption pages from one settings panel: a loopback one for this computer, and one on a
 * chosen network interface for the room, with its address as a QR code. Signals of CaptionBoards
 * go into one CaptionFeed per language, also while no page is served, and from there to the
 * loopback server; the audience page is handed the run's changes and keeps feeds of its own.
 * Starting a page first drops the old one, and a failed start is logged and unticks the page's box
 * with signals blocked. After shutdown() neither page can start again.
 */
#include "ui/caption_page_panel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <system_error>

#include "app/languages.h"
#include "net/interfaces.h"
#include "ui/named.h"
#include "ui/qr_code.h"
#include "ui/qr_screen.h"
#include "ui/texts.h"

namespace norvale {

namespace {

// The page as the overlay's current settings style it.
net::SseServer::PageHandler page_for(const Settings& settings) {
    // The handler owns a copy of the style, so it reads no settings while serving; a changed
    // setting reaches the page through restyle() or a new start.
    return [defaults = page_defaults(settings)](std::string_view query) {
        return caption_page_reply(query, defaults);
    };
}

// A page asks for one of the run's languages with lang=; without it, it gets
// the caption language's.
std::optional<std::string> stream_of(std::string_view query) {
    return query_value(query, "lang").value_or(std::string());
}

QSpinBox* port_box(int value) {
    auto* box = new QSpinBox;
    // Above the privileged range; the page never needs more rights.
    box->setRange(1024, 65535);
    box->setPrefix(tq("lbl.capage.port") + " ");
    box->setKeyboardTracking(false);  // one restart per edit, not per digit
    box->setValue(value);
    return box;
}

QLabel* address_label() {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

CaptionPagePanel::CaptionPagePanel(Settings& settings, const CaptionBoards& boards, QWidget* parent)
    : QWidget(parent), settings_(settings), boards_(boards) {
    // Two rows: the address is never cut, also at the panel's narrowest.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    auto* address = new QHBoxLayout;
    rows->addLayout(row);
    rows->addLayout(address);
    chk_capage_ = named(new QCheckBox(tq("chk.capage")), "chk_capage");
    chk_capage_->setToolTip(tq("tip.capage"));
    sp_capage_port_ = named(port_box(DEFAULT_PORT), "sp_capage_port");
    lbl_capage_url_ = named(address_label(), "lbl_capage_url");
    btn_capage_copy_ = named(new QPushButton(tq("btn.copy")), "btn_capage_copy");
    row->addWidget(chk_capage_);
    row->addWidget(sp_capage_port_);
    row->addStretch();
    address->addWidget(lbl_capage_url_, 1);
    address->addWidget(btn_capage_copy_);
    add_audience_rows(rows);
    connect(chk_capage_, &QCheckBox::toggled, this, &CaptionPagePanel::on_toggled);
    connect(sp_capage_port_, &QSpinBox::valueChanged, this, &CaptionPagePanel::on_port_changed);
    connect(btn_capage_copy_, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(url()); });
    connect(&boards, &CaptionBoards::added, this, &CaptionPagePanel::on_added);
    connect(&boards, &CaptionBoards::grown, this, &CaptionPagePanel::on_grown);
    connect(&boards, &CaptionBoards::partial_changed, this, &CaptionPagePanel::on_partial);
    connect(&boards, &CaptionBoards::cleared, this, &CaptionPagePanel::on_cleared);
    connect(&boards, &CaptionBoards::languages_changed, this, &CaptionPagePanel::follow_languages);
    // Creates the feeds for the languages already on the boards. Captions of a language without a
    // feed are ignored, and publish_replays() expects one for the caption language.
    follow_languages();
    show_state();
}

void CaptionPagePanel::add_audience_rows(QVBoxLayout* rows) {
    // The address, then its code with the button, each on a row of its own:
    // the panel gets no wider than the address.
    auto* venue = new QHBoxLayout;
    auto* venue_code = new QHBoxLayout;
    chk_audience_ = named(new QCheckBox(tq("chk.audience")), "chk_audience");
    chk_audience_->setToolTip(tq("tip.audience"));
    cb_audience_if_ = named(new QComboBox, "cb_audience_if");
    cb_audience_if_->setToolTip(tq("lbl.audience.if"));
    sp_audience_port_ = named(port_box(DEFAULT_AUDIENCE_PORT), "sp_audience_port");
    lbl_audience_url_ = named(address_label(), "lbl_audience_url");
    lbl_audience_qr_ = named(new QLabel, "lbl_audience_qr");
    venue->addWidget(chk_audience_);
    venue->addWidget(cb_audience_if_, 1);
    venue->addWidget(sp_audience_port_);
    rows->addLayout(venue);
    rows->addWidget(lbl_audience_url_);
    rows->addLayout(venue_code);
    venue_code->addWidget(lbl_audience_qr_);
    btn_audience_qr_ = named(new QPushButton(tq("btn.audience.qr")), "btn_audience_qr");
    venue_code->addWidget(btn_audience_qr_, 0, Qt::AlignBottom);
    venue_code->addStretch();
    connect(btn_audience_qr_, &QPushButton::clicked, this, &CaptionPagePanel::show_qr_screen);
    refresh_interfaces();
    connect(chk_audience_, &QCheckBox::toggled, this, &CaptionPagePanel::on_audience_toggled);
    // Another network or port is another page: a new address and token.
    connect(cb_audience_if_, &QComboBox::activated, this, [this] {
        // activated comes from a choice by the user, not from code, so refilling the list doesn't
        // restart the page. While the page is off, the choice waits for start_audience() to read
        // it.
        if (audience_) start_audience();
    });
    connect(sp_audience_port_, &QSpinBox::valueChanged, this, [this] {
        if (audience_) start_audience();
    });
    show_audience();
}

CaptionPagePanel::~CaptionPagePanel() = default;

void CaptionPagePanel::load() {
    const int port = settings_.caption_page_port;
    // 0 is off; a hand-edited value outside the box's range stays off too.
    if (port < sp_capage_port_->minimum() || port > sp_capage_port_->maximum()) return;
    {
        // Unblocked, ticking the box would run on_toggled(), which saves the settings, emits
        // changed and starts the server at once.
        const QSignalBlocker quiet_box(chk_capage_), quiet_port(sp_capage_port_);
        sp_capage_port_->setValue(port);
        chk_capage_->setChecked(true);
    }
    QTimer::singleShot(0, this, [this, port] {
        // By the time this runs the panel may be shut down, the box unticked again or a server
        // started by a change of port; in these cases nothing is started here.
        if (!closed_ && chk_capage_->isChecked() && !server_) start(port);
    });
}

void CaptionPagePanel::on_added(const std::string& lang, const BoardCaption& caption) {
    const auto it = feeds_.find(lang);
    if (it == feeds_.end()) return;

    const auto source = caption.source.toStdString(),
               translated = caption.translation.toStdString();
    const bool growing = caption.state == CaptionState::growing;
    publish(lang, it->second.add_line(source, translated, caption.id, growing));
    // The preview sample is for placing the overlay (the loopback page, which
    // streaming software shows, helps with that too); the room never sees it.
    if (audience_ && caption.origin == CaptionOrigin::speech)
        audience_->add_line(lang, source, translated, caption.id, growing);
}

void CaptionPagePanel::on_grown(const std::string& lang, const BoardCaption& caption) {
    const auto it = feeds_.find(lang);
    if (it == feeds_.end()) return;
    const auto translated = caption.translation.toStdString();
    const bool growing = caption.state == CaptionState::growing;
    publish(lang, it->second.grow(caption.id, translated, growing));
    // The same test as in on_added(): the audience page was not given the preview caption, so it
    // has no line to grow.
    if (audience_ && caption.origin == CaptionOrigin::speech)
        audience_->grow(lang, caption.id, translated, growing);
}

void CaptionPagePanel::on_partial(const std::string& lang, const QString& text) {
    const auto it = feeds_.find(lang);
    if (it == feeds_.end()) return;
    const auto partial = text.toStdString();
    publish(lang, it->second.set_partial(partial));
    if (audience_) audience_->set_partial(lang, partial);
}

void CaptionPagePanel::on_cleared(const std::string& lang) {
    const auto it = feeds_.find(lang);
    if (it == feeds_.end()) return;
    publish(lang, it->second.clear());
    if (audience_) audience_->clear(lang);
}

// Rebuilds the map from the boards' list: a kept language's feed moves over with its lines,
// feeds_[lang] makes an empty one for a new language, and dropped ones go with the old map. The
// list must have no repeats, as a second pass would replace the feed with the one already moved
// from.
void CaptionPagePanel::follow_languages() {
    std::map<std::string, CaptionFeed> feeds;
    for (const auto& lang : boards_.languages()) feeds[lang] = std::move(feeds_[lang]);
    feeds_ = std::move(feeds);
    // The caption language may have changed, and with it the feed behind the default channel, so
    // the replays are sent anew.
    if (server_) publish_replays();
    if (audience_) audience_->set_langs(boards_.languages());
}

void CaptionPagePanel::shutdown() {
    // Set first: start() and start_audience() then refuse, as does the start that load() may have
    // left in the event loop.
    closed_ = true;
    stop();
    audience_.reset();
    show_audience();
}

QString CaptionPagePanel::url() const {
    if (!server_) return {};
    return QStringLiteral("http://127.0.0.1:%1/").arg(server_->port());
}

void CaptionPagePanel::on_toggled(bool on) {
    // Saved before the start, so a port that turns out to be busy stays in the settings; 0 records
    // that the page is off.
    settings_.caption_page_port = on ? sp_capage_port_->value() : 0;
    emit changed();
    if (on)
        start(sp_capage_port_->value());
    else
        stop();
}

void CaptionPagePanel::on_port_changed(int port) {
    // With the page off, the new port is not saved yet: on_toggled() reads it from the box.
    if (!chk_capage_->isChecked()) return;
    settings_.caption_page_port = port;
    emit changed();
    start(port);
}

void CaptionPagePanel::start(int port) {
    // The old server goes before the new one is made, so a restart on the same port doesn't
    // compete with itself.
    stop();
    if (closed_) return;
    try {
        server_ = std::make_unique<net::SseServer>(
            net::SseBinding{.port = static_cast<unsigned short>(port)}, page_for(settings_),
            net::SseLimits{}, stream_of);
        // Gives the new server the lines already in the feeds; without this, a page opened now
        // would lack them until the next change.
        publish_replays();
        emit log(tq("log.capage.on", {{"url", url().toStdString()}}));
    } catch (const std::system_error& e) {
        // The panel goes on; the setting stays, so the next start tries again.
        const QSignalBlocker quiet(chk_capage_);
        // With signals on, this would run on_toggled(false) and overwrite the saved port with 0.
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
    emit serving_changed();
}

void CaptionPagePanel::restyle() {
    if (!server_) return;
    // The style is written into the page when it is requested, so pages already open keep the old
    // one until they reload. The audience page is not touched; it took its style at its start.
    server_->set_page(page_for(settings_));
}

// Serialised once here; the server's thread only hands the bytes on. The
// caption language is also the page's default channel.
void CaptionPagePanel::publish(const std::string& lang, const CaptionFeed::Update& update) {
    if (!server_) return;
    // With captions in ko and en, ko first, a ko update goes to the default channel and to "ko",
    // an en update to "en" alone.
    if (lang == boards_.caption_lang()) server_->publish(update.event, update.replay);
    if (!lang.empty()) server_->publish(lang, update.event, update.replay);
}

// Needs a running server and a feed for the caption language: at() throws without it. No event
// goes along, just the replay for viewers that connect later.
void CaptionPagePanel::publish_replays() {
    server_->publish(nullptr, feeds_.at(boards_.caption_lang()).replay());
    for (const auto& [lang, feed] : feeds_)
        if (!lang.empty()) server_->publish(lang, nullptr, feed.replay());
}

void CaptionPagePanel::refresh_interfaces() {
    // Read before clear() empties the box, so that the choice can be found again in the new list.
    const QString chosen = cb_audience_if_->currentData().toString();
    const auto all = net::list_ipv4_interfaces();
    const QSignalBlocker quiet(cb_audience_if_);
    cb_audience_if_->clear();
    for (const auto& i : all)
        cb_audience_if_->addItem(qs(i.name + " " + i.address), qs(i.name + "\n" + i.address));
    // The one chosen before, else the best one for the room.
    const auto pick = net::choose_interface(all);
    // The data is name and address together, so an interface whose address has changed isn't found
    // and the suggested one is taken instead.
    int at = cb_audience_if_->findData(chosen);
    if (at < 0 && pick) at = cb_audience_if_->findData(qs(pick->name + "\n" + pick->address));
    cb_audience_if_->setCurrentIndex(at);  // none: nothing another device could reach
}

void CaptionPagePanel::on_audience_toggled(bool on) {
    if (on) {
        refresh_interfaces();
        start_audience();
    } else {
        audience_.reset();
    }
    show_audience();
}

void CaptionPagePanel::start_audience() {
    audience_.reset();  // the old address and token die first
    const QStringList picked = cb_audience_if_->currentData().toString().split('\n');
    // The item data is the name and the address with a line break between them, so a selection
    // splits into two parts; with nothing selected there is just one.
    if (closed_ || picked.size() != 2) {
        if (!closed_) emit log(tq("log.audience.noif"));
        const QSignalBlocker quiet(chk_audience_);
        chk_audience_->setChecked(false);
        show_audience();
        return;
    }
    const net::NetInterface where{picked[0].toStdString(), picked[1].toStdString()};
    const int port = sp_audience_port_->value();
    try {
        audience_ = std::make_unique<AudiencePage>(where, static_cast<unsigned short>(port),
                                                   boards_.languages(), page_defaults(settings_));
        // The address holds the token: the log names the network and port only.
        emit log(tq("log.audience.on",
                    {{"name", where.name}, {"address", where.address}, {"port", port}}));
    } catch (const std::exception& e) {
        // The catch is wider than in start(), as AudiencePage also throws std::invalid_argument.
        // audience_ is still null here: the assignment was not reached.
        const QSignalBlocker quiet(chk_audience_);
        chk_audience_->setChecked(false);
        emit log(tq("log.audience.busy",
                    {{"address", where.address}, {"port", port}, {"t", std::string(e.what())}}));
    }
    show_audience();
}

// Brings the address, the QR code and the button in line with audience_; call it after a change of
// that pointer.
void CaptionPagePanel::show_audience() {
    const QString url = audience_ ? qs(audience_->url()) : QString();
    lbl_audience_url_->setText(url);
    lbl_audience_qr_->setPixmap(audience_ ? QPixmap::fromImage(qr_code_image(audience_->url(), 3))
                                          : QPixmap());
    lbl_audience_qr_->setVisible(audience_ != nullptr);
    btn_audience_qr_->setEnabled(audience_ != nullptr);
    // A code of an address that no longer serves must not stay up.
    if (qr_screen_ && qr_screen_->url() != url) qr_screen_.reset();
    emit serving_changed();
}

void CaptionPagePanel::show_qr_screen() {
    if (!audience_) return;
    // The overlay's monitor, chosen as the overlay chooses it.
    const QList<QScreen*> screens = QGuiApplication::screens();
    // An index beyond the monitors takes the nearest: 3 with two of them gives clamp(3, 0, 1) = 1.
    // The empty list is handled first, as the upper bound would be -1, below the lower one, which
    // std::clamp doesn't allow.
    QScreen* screen =
        screens.isEmpty()
            ? nullptr
            : screens[std::clamp(settings_.screen_index, 0, static_cast<int>(screens.size()) - 1)];
    qr_screen_ = std::make_unique<QrScreen>(audience_->url(), screen);
    qr_screen_->showFullScreen();
}

}  // namespace norvale
