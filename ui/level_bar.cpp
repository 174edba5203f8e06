#include "ui/level_bar.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

namespace norvale {

LevelBar::LevelBar(QWidget* parent) : QProgressBar(parent) {}

bool LevelBar::event(QEvent* event) {
    const bool handled = QProgressBar::event(event);
    if (event->type() == QEvent::Polish) {
        // The backdrop covers every pixel. Set after the style's polish, which clears it.
        setAttribute(Qt::WA_OpaquePaintEvent);
        update_step();
    }
    return handled;
}

void LevelBar::paintEvent(QPaintEvent* event) {
    QWidget* parent = parentWidget();
    const qreal ratio = devicePixelRatioF();
    if (parent && (backdrop_.isNull() || backdrop_.devicePixelRatio() != ratio)) {
        backdrop_ = QPixmap(size() * ratio);
        backdrop_.setDevicePixelRatio(ratio);
        backdrop_.fill(palette().color(QPalette::Window));  // opaque, like the window
        // The parent alone: its other children never overlap the bar in a layout.
        parent->render(&backdrop_, QPoint(), QRegion(geometry()), QWidget::DrawWindowBackground);
    }
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, backdrop_);
    }
    QProgressBar::paintEvent(event);
}

void LevelBar::resizeEvent(QResizeEvent* event) {
    backdrop_ = QPixmap();
    QProgressBar::resizeEvent(event);
    update_step();
}

void LevelBar::moveEvent(QMoveEvent* event) {
    backdrop_ = QPixmap();
    QProgressBar::moveEvent(event);
}

void LevelBar::changeEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::StyleChange:
            setAttribute(Qt::WA_OpaquePaintEvent);  // the new style's polish cleared it
            [[fallthrough]];
        case QEvent::PaletteChange:
        case QEvent::EnabledChange:
        case QEvent::FontChange:
        case QEvent::ParentChange:
        case QEvent::ActivationChange:
            backdrop_ = QPixmap();
            break;
        default:
            break;
    }
    QProgressBar::changeEvent(event);
    if (event->type() == QEvent::StyleChange) update_step();
}

// QProgressBar repaints for a change d when d × groove > chunk width × steps.
void LevelBar::update_step() {
    QStyleOptionProgressBar opt;
    initStyleOption(&opt);
    const int chunk = style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, this);
    const QRect groove = style()->subElementRect(QStyle::SE_ProgressBarGroove, &opt, this);
    const long long block = orientation() == Qt::Horizontal ? groove.width() : groove.height();
    const long long steps = static_cast<long long>(maximum()) - minimum();
    int step = 1;
    if (!isTextVisible() && block > 0 && chunk > 0)
        step = static_cast<int>(chunk * steps / block) + 1;
    step_->store(step, std::memory_order_relaxed);
}

}  // namespace norvale
