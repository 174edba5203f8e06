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
class QTextEdit;

namespace norvale {

class CaptionBoards;
class CaptionOverlay;
class CaptionPagePanel;
class CaptionTimingLog;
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

  signals:
    void logout_requested();
    void lang_changed();
    // Closed, and its run (if any) has ended and written its session: the panel
    // can go.
    void retired();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void load_into_ui();
    void build();
    QBoxLayout* build_buttons();
    QWidget* build_log();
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
    bool closed_ = false;

    QTextEdit* log_ = nullptr;
};

}  // namespace norvale
