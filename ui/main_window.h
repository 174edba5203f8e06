#pragma once
// The control panel: the account row, the microphone and languages with a level
// meter, the caption style, preview and subtitles, Start/Stop and the log. A
// view that lays out its parts and routes between them; each concern is its
// own class (AccountBar, MicMonitor, SettingsForm, RunController).

#include <QMainWindow>
#include <QString>
#include <chrono>
#include <memory>

#include "account/auth.h"
#include "app/config.h"
#include "ui/account_bar.h"
#include "ui/mic_monitor.h"
#include "ui/run_controller.h"
#include "ui/settings_form.h"

class QBoxLayout;
class QPushButton;
class QTimer;

namespace norvale {

class CaptionBoards;
class CaptionOverlay;
class CaptionPagePanel;
class CaptionTimingLog;
class GlossaryControl;
class LogPane;
class MainView;
class SharingPanel;
class SharingStatus;
class TaskBridge;

// The panel's periods: production values by default; the program's entry may
// shorten them for end-to-end tests.
struct PanelPeriods {
    std::chrono::milliseconds heartbeat{60000};        // a run's usage report
    std::chrono::milliseconds billing_refresh{60000};  // the quota refresh after a billing page
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // `caption_timing`, when given, is stamped along each caption's way (benchmarks).
    explicit MainWindow(User user, PanelPeriods periods = {},
                        CaptionTimingLog* caption_timing = nullptr);
    ~MainWindow() override;

    // The fields into the settings, saved.
    void read_from_ui();
    CaptionOverlay* ensure_overlay();
    void append_log(const QString& message);

    const User& user() const { return user_; }
    Settings& settings() { return settings_; }
    CaptionOverlay* overlay() const { return overlay_.get(); }
    // What the overlay and the pages show, per caption language.
    CaptionBoards& boards() const { return *boards_; }

    // The panel's parts.
    AccountBar& account() const { return *account_; }
    MicMonitor& mic() const { return *mic_; }
    SettingsForm& form() const { return *form_; }
    RunController& run() const { return *run_; }
    CaptionPagePanel& caption_page() const { return *caption_page_; }
    GlossaryControl& glossary() const { return *glossary_; }
    SharingPanel& sharing() const { return *sharing_; }
    SharingStatus& sharing_status() const { return *status_; }

    // The sharing panel beside the main view, opened or closed.
    void show_sharing(bool on);
    bool sharing_shown() const;
    // A broadcast went live or ended: the main view's line tells.
    void set_broadcast_live(bool live);
    // The line of what is on, counted again.
    void refresh_sharing_status();

    // While a page serves, its viewers are counted this often.
    static constexpr int SHARING_POLL_MS = 1000;
    // The height left for a window manager's title bar until it has framed the window.
    static constexpr int TITLE_BAR_ALLOWANCE = 32;

  signals:
    void logout_requested();
    void lang_changed();
    // Closed, and its run (if any) has ended and written its session: the panel
    // can go.
    void retired();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void load_into_ui();
    void build();
    QBoxLayout* build_buttons();
    LogPane* build_log();
    void fit_to_screen(QSize wanted);
    void connect_parts();
    RunConfig prepare_run();
    void apply_overlay_settings();
    void preview();
    void open_subtitles();
    void change_lang(const QString& lang);
    void sign_out_clicked();
    void set_run_locked(bool locked);

    User user_;
    PanelPeriods periods_;
    CaptionTimingLog* caption_timing_;
    Settings settings_;
    std::unique_ptr<CaptionBoards> boards_;
    std::unique_ptr<CaptionOverlay> overlay_;
    std::unique_ptr<MicMonitor> mic_;
    std::unique_ptr<SettingsForm> form_;
    AccountBar* account_ = nullptr;
    CaptionPagePanel* caption_page_ = nullptr;
    std::unique_ptr<RunController> run_;
    std::unique_ptr<TaskBridge> standin_task_;
    std::unique_ptr<GlossaryControl> glossary_;
    bool closed_ = false;
    bool fitted_ = false;  // sized to its screen at the first show
    bool broadcast_live_ = false;

    MainView* view_ = nullptr;
    SharingPanel* sharing_ = nullptr;
    SharingStatus* status_ = nullptr;
    QPushButton* btn_sharing_ = nullptr;
    QTimer* sharing_poll_ = nullptr;
    LogPane* log_ = nullptr;
};

}  // namespace norvale
