#pragma once
// The control panel's microphone work off the GUI thread: PortAudio's device
// listing (about 100 ms with ALSA's plugins) and the opening of the level
// monitor's stream run on workers; their results come back on the GUI thread.
// Also the filter that keeps the level bar from repainting for nothing.

#include <QString>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/workers.h"
#include "engine/audio.h"

namespace norvale {

// What the level bar shows for a level: min(100, int(level × 400)).
int level_percent(double level);

// Called once per 40 ms block: lets its level through only when the bar would
// repaint for it, and at most once per `min_interval_ms` of audio (50 ms: two
// blocks, so 12.5 a second). The bar repaints for a change of at least `step`
// (LevelBar's visible step) and for any change to either end; smaller changes
// show nothing and are dropped. A change held back by the interval goes out
// with a later block, so the bar still settles on the last value. Counting
// audio rather than wall time keeps the bar alive on a device that delivers
// faster than real time. One thread only.
class LevelThrottle {
  public:
    static constexpr int MIN_INTERVAL_MS = 50;
    explicit LevelThrottle(int min_interval_ms = MIN_INTERVAL_MS) : interval_ms_(min_interval_ms) {}
    bool pass(double level, int step = 1);

  private:
    int interval_ms_;
    int shown_ = -1;  // nothing passed yet
    int ms_since_ = 0;
};

// The level monitor's stream hands its blocks over RELAXED_BLOCKS at a time:
// one level per host buffer at most, since levels arriving together would be
// painted one over the other in the same instant.
inline constexpr int MONITOR_LEVEL_INTERVAL_MS =
    std::max(LevelThrottle::MIN_INTERVAL_MS, static_cast<int>(RELAXED_BLOCKS) * BLOCK_MS);

// Lists the input devices on a worker; `on_done` runs on the GUI thread, unless
// a newer listing was asked for, the listing was cancelled or `context` is
// gone. The worker starts from the event loop: a listing asked for while a
// window is built begins once the window has been shown, instead of competing
// with its first paint. GUI thread only; `context` owns this object.
class DeviceLister {
  public:
    void list(QObject* context, std::function<void(InputListing)> on_done,
              std::function<void(const QString&)> on_error);
    bool pending() const { return pending_; }
    void cancel();

  private:
    std::unique_ptr<TaskBridge> task_;
    unsigned generation_ = 0;
    bool pending_ = false;
};

// Opens captures on a worker, one at a time. An open that is superseded or
// cancelled before it finishes closes its stream itself, so two monitors never
// hold the device at once. GUI thread only.
class MonitorOpener {
  public:
    using Ready = std::function<void(std::shared_ptr<MicCapture>)>;
    using Failed = std::function<void(const QString&)>;

    MonitorOpener() = default;
    ~MonitorOpener() { cancel(); }
    MonitorOpener(const MonitorOpener&) = delete;
    MonitorOpener& operator=(const MonitorOpener&) = delete;

    void open(InputChoice device, MicCapture::LevelCallback on_level, Ready on_ready,
              Failed on_failed);
    void cancel();

  private:
    struct Lane {
        std::mutex opening;
        std::atomic<unsigned> generation{0};
    };
    std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
    std::unique_ptr<TaskBridge> task_;
};

}  // namespace norvale
