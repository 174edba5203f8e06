/*
 * Reduces microphone levels to the percentages worth painting, and runs device listing and stream
 * opening on workers. Both asynchronous classes number their requests: a new request or a cancel
 * raises the generation, and work that finds its own number outdated stops or drops its result.
 * The opener shares its counter and mutex with its workers, so they are checked on both threads.
 */
#include "ui/level_monitor.h"

#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <utility>

Q_DECLARE_METATYPE(norvale::InputListing)
Q_DECLARE_METATYPE(std::shared_ptr<norvale::MicCapture>)

namespace norvale {

// The fraction is cut off: 0.125 gives 50, and 0.25 or more gives 100.
int level_percent(double level) {
    return std::min(100, static_cast<int>(level * 400));
}

bool LevelThrottle::pass(double level, int step) {
    // Capped, so the count can't overflow while nothing passes. With 40 ms blocks and a 50 ms
    // interval it reads 40, then 50, and the second block may pass.
    ms_since_ = std::min(ms_since_ + BLOCK_MS, interval_ms_);
    const int shown = level_percent(level);
    if (shown == shown_ || (shown_ >= 0 && ms_since_ < interval_ms_)) return false;
    const bool at_end = shown == 0 || shown == 100;
    if (shown_ >= 0 && !at_end && std::abs(shown - shown_) < step) return false;
    shown_ = shown;
    ms_since_ = 0;
    return true;
}

void DeviceLister::list(QObject* context, std::function<void(InputListing)> on_done,
                        std::function<void(const QString&)> on_error) {
    pending_ = true;
    const unsigned generation = ++generation_;
    QTimer::singleShot(0, context, [this, generation, on_done, on_error] {
        // Of several calls in one turn of the event loop, only the last starts a worker.
        if (generation != generation_) return;
        task_ = run_async([] { return QVariant::fromValue(list_inputs()); },
                          [this, on_done](const QVariant& v) {
                              pending_ = false;
                              on_done(v.value<InputListing>());
                          },
                          [this, on_error](const QString& message) {
                              pending_ = false;
                              on_error(message);
                          });
    });
}

void DeviceLister::cancel() {
    ++generation_;
    task_.reset();
    pending_ = false;
}

void MonitorOpener::open(InputChoice device, MicCapture::LevelCallback on_level, Ready on_ready,
                         Failed on_failed) {
    const unsigned generation = ++lane_->generation;
    // Holds the lane itself, not `this`, so a worker may outlast the opener.
    auto current = [lane = lane_, generation] { return lane->generation == generation; };
    task_ = run_async(
        [lane = lane_, current, device, on_level = std::move(on_level)] {
            std::lock_guard lock(lane->opening);
            std::shared_ptr<MicCapture> capture;
            // Checked under the lock: a newer open may have come while this one waited for its
            // turn.
            if (!current()) return capture;
            capture = std::make_shared<MicCapture>(
                device, [](AudioChunk) {}, on_level, CaptureLatency::relaxed);
            capture->start();
            if (!current()) capture.reset();  // closed here, before the next open
            return capture;
        },
        [current, on_ready = std::move(on_ready)](const QVariant& v) {
            auto capture = v.value<std::shared_ptr<MicCapture>>();
            if (capture && current()) on_ready(std::move(capture));
            // Otherwise the last owner, this variant, closes it.
        },
        [current, on_failed = std::move(on_failed)](const QString& message) {
            if (current()) on_failed(message);
        });
}

void MonitorOpener::cancel() {
    ++lane_->generation;
    task_.reset();
}

}  // namespace norvale
