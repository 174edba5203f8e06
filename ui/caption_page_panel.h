#pragma once
// The control panel's caption page rows: the loopback page (check box, port,
// address with a copy button) and the audience page for phones in the room
// (check box, network, port, address and its QR code), each served while its
// box is ticked and fed by the caption boards.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/config.h"
#include "ui/audience_page.h"
#include "ui/caption_board.h"
#include "ui/caption_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace norvale {

class QrScreen;

class CaptionPagePanel : public QWidget {
    Q_OBJECT
  public:
    // The port offered when the page is first turned on.
    static constexpr int DEFAULT_PORT = 8765;
    static constexpr int DEFAULT_AUDIENCE_PORT = 8766;

    // Shares the owner's settings; `caption_page_port` is the only field it
    // writes. Both pages show what `boards` hold, in the boards' languages.
    CaptionPagePanel(Settings& settings, const CaptionBoards& boards, QWidget* parent = nullptr);
    ~CaptionPagePanel() override;

    // Shows the setting; a set port starts the page on the next turn of the
    // event loop, so a panel that replaces another gets the port after the old
    // one has closed.
    void load();
    // The caption style changed: pages opened from now on take it as their defaults.
    void restyle();
    // Ends both pages without touching the setting (the window closes).
    void shutdown();

    // "http://127.0.0.1:<port>/" while the page is served, else empty.
    QString url() const;
    net::SseServer* server() const { return server_.get(); }
    // The audience page while it is served.
    AudiencePage* audience() const { return audience_.get(); }
    // The QR code on the overlay's monitor while it is shown.
    QrScreen* qr_screen() const { return qr_screen_.get(); }

    // Lists the interfaces again, keeping the one chosen when it is still there.
    void refresh_interfaces();

  signals:
    void log(const QString& line);
    // The setting changed; the owner saves.
    void changed();
    // A page began or stopped serving.
    void serving_changed();

  private:
    void on_toggled(bool on);
    void on_port_changed(int port);
    void start(int port);
    void stop();
    void show_state();
    // The boards' languages changed (a run starts): both pages serve them.
    void follow_languages();
    void on_added(const std::string& lang, const BoardCaption& caption);
    void on_grown(const std::string& lang, const BoardCaption& caption);
    void on_partial(const std::string& lang, const QString& text);
    void on_cleared(const std::string& lang);
    void publish(const std::string& lang, const CaptionFeed::Update& update);
    void publish_replays();
    void add_audience_rows(QVBoxLayout* rows);
    void on_audience_toggled(bool on);
    void start_audience();
    void show_audience();
    void show_qr_screen();

    Settings& settings_;
    const CaptionBoards& boards_;
    std::unique_ptr<net::SseServer> server_;
    std::unique_ptr<AudiencePage> audience_;
    std::unique_ptr<QrScreen> qr_screen_;
    // The loopback page's events per language; the caption language's is also
    // its default channel.
    std::map<std::string, CaptionFeed> feeds_;
    bool closed_ = false;

    QCheckBox* chk_capage_ = nullptr;
    QSpinBox* sp_capage_port_ = nullptr;
    QLabel* lbl_capage_url_ = nullptr;
    QPushButton* btn_capage_copy_ = nullptr;
    // The audience page is off at every start: it never reaches the network
    // unless the user turns it on.
    QCheckBox* chk_audience_ = nullptr;
    QComboBox* cb_audience_if_ = nullptr;  // item data: the interface's name
    QSpinBox* sp_audience_port_ = nullptr;
    QLabel* lbl_audience_url_ = nullptr;
    QLabel* lbl_audience_qr_ = nullptr;
    QPushButton* btn_audience_qr_ = nullptr;  // the code full screen on the overlay's monitor
};

}  // namespace norvale
