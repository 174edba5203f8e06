#include "ui/level_bar.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace norvale {

namespace {

// Everything of the style option that the drawing depends on, but the value
// (and the text, which holds the value but isn't drawn when hidden).
bool same_look(const QStyleOptionProgressBar& a, const QStyleOptionProgressBar& b) {
    return a.state == b.state && a.direction == b.direction && a.rect == b.rect &&
           a.palette.cacheKey() == b.palette.cacheKey() && a.minimum == b.minimum &&
           a.maximum == b.maximum && a.textVisible == b.textVisible &&
           (!a.textVisible || a.text == b.text) && a.textAlignment == b.textAlignment &&
           a.invertedAppearance == b.invertedAppearance && a.bottomToTop == b.bottomToTop &&
           a.styleObject == b.styleObject;
}

}  // namespace

LevelBar::LevelBar(QWidget* parent) : QProgressBar(parent) {
    // QProgressBar decides on its own repaints by the last value its own paint
    // drew, which this bar never runs: every change schedules one instead.
    connect(this, &QProgressBar::valueChanged, this, [this] { update(); });
}

bool LevelBar::event(QEvent* event) {
    const bool handled = QProgressBar::event(event);
    if (event->type() == QEvent::Polish) {
        // Every pixel is painted. Set after the style's polish, which clears it.
        setAttribute(Qt::WA_OpaquePaintEvent);
        update_step();
    }
    return handled;
}

void LevelBar::paintEvent(QPaintEvent*) {
    QStyleOptionProgressBar opt;
    initStyleOption(&opt);
    const QPixmap image = image_for(opt);
    QPainter(this).drawPixmap(0, 0, image);
}

QPixmap LevelBar::image_for(const QStyleOptionProgressBar& opt) {
    const qreal ratio = devicePixelRatioF();
    if (backdrop_.isNull() || backdrop_.devicePixelRatio() != ratio) {
        forget();
        backdrop_ = QPixmap(size() * ratio);
        backdrop_.setDevicePixelRatio(ratio);
        backdrop_.fill(palette().color(QPalette::Window));  // opaque, like the window
        // The parent alone: its other children never overlap the bar in a layout.
        if (QWidget* parent = parentWidget())
            parent->render(&backdrop_, QPoint(), QRegion(geometry()),
                           QWidget::DrawWindowBackground);
    }
    if (!same_look(opt, look_)) {
        images_.clear();
        look_ = opt;
    }
    // A shown text changes with the value in ways the key can't tell.
    const bool keep = !opt.textVisible;
    if (keep) {
        const auto it = images_.constFind(opt.progress);
        if (it != images_.cend()) return *it;
    }
    QPixmap image = backdrop_;
    {
        // Set up as a painter on the widget would be, then drawn as QProgressBar draws.
        QPainter painter(&image);
        painter.setPen(QPen(palette().brush(foregroundRole()), 1));
        painter.setBackground(palette().brush(backgroundRole()));
        painter.setFont(font());
        painter.setLayoutDirection(layoutDirection());
        style()->drawControl(QStyle::CE_ProgressBar, &opt, &painter, this);
    }
    if (keep) {
        if (images_.size() >= MAX_IMAGES) images_.clear();
        images_.insert(opt.progress, image);
    }
    return image;
}

void LevelBar::forget() {
    backdrop_ = QPixmap();
    images_.clear();
}

void LevelBar::resizeEvent(QResizeEvent* event) {
    forget();
    QProgressBar::resizeEvent(event);
    update_step();
}

void LevelBar::moveEvent(QMoveEvent* event) {
    forget();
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
            forget();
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
