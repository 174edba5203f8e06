#pragma once
// The control panel's caption page row: the check box, the port, the page's
// address with a copy button, and the local server that serves the page while
// the box is ticked, fed by the overlay's captions.

#include <QString>
#include <QWidget>
#include <memory>

#include "app/config.h"
#include "ui/caption_page.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace norvale {

class CaptionOverlay;

class CaptionPagePanel : public QWidget {
    Q_OBJECT
  public:
    // The port offered when the page is first turned on.
    static constexpr int DEFAULT_PORT = 8765;

    // Shares the owner's settings; `caption_page_port` is the only field it writes.
    explicit CaptionPagePanel(Settings& settings, QWidget* parent = nullptr);
    ~CaptionPagePanel() override;

    // Shows the setting; a set port starts the page on the next turn of the
    // event loop, so a panel that replaces another gets the port after the old
    // one has closed.
    void load();
    // Feeds the page from what `overlay` shows (lines, partial text, clear) and
    // takes the page's defaults from its settings.
    void follow(CaptionOverlay* overlay);
    // Ends the page without touching the setting (the window closes).
    void shutdown();

    // "http://127.0.0.1:<port>/" while the page is served, else empty.
    QString url() const;
    net::SseServer* server() const { return server_.get(); }

  signals:
    void log(const QString& line);
    // The setting changed; the owner saves.
    void changed();

  private:
    void on_toggled(bool on);
    void on_port_changed(int port);
    void start(int port);
    void stop();
    void show_state();
    void push_defaults();
    void publish(const CaptionFeed::Update& update);

    Settings& settings_;
    std::unique_ptr<net::SseServer> server_;
    CaptionFeed feed_;
    bool closed_ = false;

    QCheckBox* chk_capage_ = nullptr;
    QSpinBox* sp_capage_port_ = nullptr;
    QLabel* lbl_capage_url_ = nullptr;
    QPushButton* btn_capage_copy_ = nullptr;
};

}  // namespace norvale
