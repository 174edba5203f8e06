#pragma once
// The control panel: account row, microphone and language choice with a level
// meter, caption style, overlay preview, UI language, sign-out and the log.

#include <QMainWindow>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

#include "account/auth.h"
#include "app/config.h"
#include "ui/level_bar.h"
#include "ui/level_monitor.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QTextEdit;
class QTimer;
class QEventLoopLocker;

namespace norvale {

class CaptionOverlay;
class CaptionPagePanel;
class CaptionPipeline;
class DeviceLister;
class MicCapture;
class MonitorOpener;
class SessionRecorder;
class TaskBridge;
struct InputDevice;
struct RunFailure;

// The hosts named in the TLS-interception hint: the recognizers' and the backend's.
std::string ssl_hosts();
// The quota line's rich text for a report.
QString quota_text(long long remaining, long long allowance, const QString& plan);

// Carries levels from the audio side to the GUI thread (queued).
class LevelBridge : public QObject {
    Q_OBJECT
  signals:
    void level(double value);
};

// The panel's periods: production values by default; the program's entry may
// shorten them for end-to-end tests.
struct PanelPeriods {
    std::chrono::milliseconds heartbeat{60000};        // a run's usage report
    std::chrono::milliseconds billing_refresh{60000};  // the quota refresh after a billing page
};

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(User user, PanelPeriods periods = {});
    ~MainWindow() override;

    void load_into_ui();
    void read_from_ui();
    void refresh_devices();
    void refresh_screens();
    void start_monitor();
    void stop_monitor();
    void set_level(double level);
    CaptionOverlay* ensure_overlay();
    void apply_overlay_settings();
    void append_log(const QString& message);

    // Live overlay changes save once, this long after the last one.
    static constexpr int SAVE_DELAY_MS = 300;
    // The run side.
    void toggle_run();
    void start_run();
    void stop_run();
    bool run_active() const;
    void on_finished();
    void on_failed(const RunFailure& failure);
    void on_paused(bool paused);
    void on_partial(const QString& text);
    void on_run_level(double level);
    void on_translated(const QString& source, const QString& translated);
    void set_controls_enabled(bool on);
    void refresh_quota();
    void on_quota(long long remaining, long long allowance, const QString& plan);
    void offer_subscribe();
    void open_billing();
    void check_for_update();
    const QString& plan() const { return plan_; }
    CaptionPipeline* pipeline() const { return pipeline_.get(); }

    const User& user() const { return user_; }
    Settings& settings() { return settings_; }
    CaptionOverlay* overlay() const { return overlay_.get(); }
    bool monitoring() const { return monitor_ != nullptr; }

    // A device listing is under way; cb_mic fills in when it arrives.
    bool listing_devices() const;

  signals:
    void logout_requested();
    void lang_changed();
    // The microphone list has been refilled (for tests and tools).
    void devices_listed();
    // Closed, and its run (if any) has ended and written its session: the panel
    // can go.
    void retired();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void build();
    void preview();
    void open_subtitles();
    void change_lang();
    void sign_out_clicked();
    void save_settings();
    void read_widgets();
    void fill_devices(const std::vector<InputDevice>& devices);

    User user_;
    PanelPeriods periods_;
    Settings settings_;
    std::unique_ptr<CaptionOverlay> overlay_;
    // Shared with the monitor's level callback, which may outlive the window briefly.
    std::shared_ptr<LevelBridge> level_bridge_;
    std::shared_ptr<MicCapture> monitor_;
    std::unique_ptr<DeviceLister> device_lister_;
    std::unique_ptr<MonitorOpener> monitor_opener_;
    QString last_save_failure_;
    // A slider drag is one save, not one per tick; closing saves at once.
    QTimer* save_later_ = nullptr;

    std::unique_ptr<CaptionPipeline> pipeline_;
    LevelThrottle run_levels_;  // fresh for each run
    std::unique_ptr<SessionRecorder> recorder_;
    QString plan_ = QStringLiteral("free");
    std::unique_ptr<TaskBridge> update_task_;
    std::unique_ptr<TaskBridge> quota_task_;
    std::unique_ptr<TaskBridge> billing_task_;
    // Held by a panel closed during a run, so the program outlives it until the
    // run's end has been handled and its session written.
    std::unique_ptr<QEventLoopLocker> run_keeps_app_;
    bool closed_ = false;

  public:
    // Widgets, named as the rest of the program refers to them.
    QLabel* lbl_user = nullptr;
    QLabel* lbl_quota = nullptr;
    QPushButton* btn_billing = nullptr;
    QPushButton* btn_logout = nullptr;
    QComboBox* cb_uilang = nullptr;
    QComboBox* cb_mic = nullptr;
    LevelBar* level = nullptr;
    QComboBox* cb_src = nullptr;
    QComboBox* cb_tgt = nullptr;
    QComboBox* cb_stt = nullptr;
    QLineEdit* ed_dg = nullptr;
    QLineEdit* ed_oa = nullptr;
    QLineEdit* ed_model = nullptr;
    QComboBox* cb_screen = nullptr;
    QComboBox* cb_pos = nullptr;
    QSpinBox* sp_font = nullptr;
    QSpinBox* sp_lines = nullptr;
    QSlider* sl_opacity = nullptr;
    QDoubleSpinBox* sp_clear = nullptr;
    QCheckBox* chk_src = nullptr;
    QDoubleSpinBox* sp_pause = nullptr;
    QPushButton* btn_preview = nullptr;
    QPushButton* btn_subtitle = nullptr;
    QPushButton* btn_start = nullptr;
    CaptionPagePanel* caption_page = nullptr;  // the caption page row
    QTextEdit* log = nullptr;
};

}  // namespace norvale
