#pragma once
// The input level bar: while someone speaks, a new level arrives up to 12
// times a second, and the bar repaints for each.

#include <QHash>
#include <QPixmap>
#include <QProgressBar>
#include <QStyleOptionProgressBar>
#include <atomic>
#include <memory>

namespace norvale {

// A QProgressBar that looks exactly like one but is cheap to repaint:
// - It keeps a copy of what lies behind it and paints opaque. Qt repaints a
//   widget that isn't opaque by painting its parents first, and the input
//   group's box (frame image, title layout) costs more to paint than the bar.
// - It keeps the image of each value it has shown: the style's drawing
//   (gradients, rounded corners, spans filled on Qt's thread pool) runs once
//   per value instead of once per repaint. The images are dropped when the
//   bar's size, style, palette or state change.
// - It repaints for every change of value; a QProgressBar skips a change
//   smaller than one chunk of its groove (except to either end of the range).
//   `visible_step` is that smallest change, so that a caller can keep levels
//   the bar would not show from crossing to the GUI thread at all.
class LevelBar : public QProgressBar {
  public:
    // Every value of the panel's 0-100 range: a capped cache that drops images
    // would draw afresh, at several times the cost of a copy, for as long as
    // someone speaks. About 15 KB each at the panel's width.
    static constexpr int MAX_IMAGES = 101;

    explicit LevelBar(QWidget* parent = nullptr);

    // Current for readers on any thread; follows the bar's size and style.
    std::shared_ptr<const std::atomic<int>> visible_step() const { return step_; }

    // Images held for the current look; for tests.
    int images_held() const { return static_cast<int>(images_.size()); }

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QPixmap image_for(const QStyleOptionProgressBar& opt);
    void forget();
    void update_step();

    QPixmap backdrop_;              // the parent's pixels under the bar; null when stale
    QStyleOptionProgressBar look_;  // what the images were drawn for, but the value
    QHash<int, QPixmap> images_;    // by value, each on the backdrop
    std::shared_ptr<std::atomic<int>> step_ = std::make_shared<std::atomic<int>>(1);
};

}  // namespace norvale
