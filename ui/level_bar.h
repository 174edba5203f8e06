#pragma once
// The input level bar. While someone speaks, a new level arrives up to 12
// times a second, and each change that Qt deems visible repaints the bar at once.

#include <QPixmap>
#include <QProgressBar>
#include <atomic>
#include <memory>

namespace norvale {

// A QProgressBar that is cheap to repaint and says which changes are visible.
// - It keeps a copy of what lies behind it. Qt repaints a widget that isn't
//   opaque by painting its parents first, and the input group's box (frame
//   image, title layout) costs more to paint than the bar itself; with the copy,
//   a new level repaints the bar alone, and the pixels stay the same.
// - QProgressBar skips the repaint for a change smaller than one chunk of its
//   groove (except at either end of the range); `visible_step` is that smallest
//   change, so levels that would repaint nothing need not reach the GUI thread.
class LevelBar : public QProgressBar {
  public:
    explicit LevelBar(QWidget* parent = nullptr);

    // Current for readers on any thread; follows the bar's size and style.
    std::shared_ptr<const std::atomic<int>> visible_step() const { return step_; }

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void update_step();

    QPixmap backdrop_;  // the parent's pixels under the bar; null when stale
    std::shared_ptr<std::atomic<int>> step_ = std::make_shared<std::atomic<int>>(1);
};

}  // namespace norvale
