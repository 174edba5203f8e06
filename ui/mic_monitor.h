#pragma once
// The control panel's microphone: the device list, filled off the GUI thread,
// and the level bar, fed by a monitor stream while no run holds the device.

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <vector>

#include "app/config.h"

class QComboBox;
class QWidget;

namespace norvale {

class DeviceLister;
class LevelBar;
class MicCapture;
class MonitorOpener;
struct InputListing;

// Carries levels from the audio side to the GUI thread (queued).
class LevelBridge : public QObject {
    Q_OBJECT
  signals:
    void level(double value);
};

class MicMonitor : public QObject {
    Q_OBJECT
  public:
    // The saved choice in `settings` is selected when a listing arrives. The
    // panel places the widgets in its layout, which owns them from then on.
    explicit MicMonitor(const Settings& settings);
    ~MicMonitor() override;

    // The device box with its refresh button, and the level bar.
    QWidget* device_row() const { return device_row_; }
    QWidget* level_bar() const;

    // PortAudio's listing loads every ALSA plugin (about 100 ms): it runs on a
    // worker and the box fills in when it arrives; until then the old list stays.
    void refresh_devices();
    // A device listing is under way; the box fills in when it arrives.
    bool listing_devices() const;
    // Opens the monitor on the chosen device, on a worker; nothing while held.
    void start();
    void stop();
    bool monitoring() const { return monitor_ != nullptr; }
    void set_level(double level);
    // The smallest level change the bar shows (see LevelBar).
    std::shared_ptr<const std::atomic<int>> visible_step() const;

    // A run has the device from `hold` to `release`; the monitor is closed meanwhile.
    void hold();
    void release();
    // The panel closes: no listing or monitor from here on.
    void shutdown();

    // Notes the chosen device; before the first listing arrives the box is
    // empty and the saved choice stays.
    void read_choice(Settings& settings) const;
    void set_enabled(bool on);

  signals:
    void log(const QString& line);
    // The microphone list has been refilled (for tests and tools).
    void devices_listed();

  private:
    void fill_devices(const InputListing& listing);

    const Settings& settings_;
    // Shared with the monitor's level callback, which may outlive the panel briefly.
    std::shared_ptr<LevelBridge> level_bridge_;
    std::shared_ptr<MicCapture> monitor_;
    std::unique_ptr<DeviceLister> device_lister_;
    std::unique_ptr<MonitorOpener> monitor_opener_;
    // The saved source is missing from the list: the default input is shown
    // and the saved choice is kept until the user picks another.
    bool keeps_missing_ = false;
    bool held_ = false;
    bool closed_ = false;

    QWidget* device_row_ = nullptr;
    QComboBox* cb_mic_ = nullptr;
    LevelBar* level_ = nullptr;
};

}  // namespace norvale
