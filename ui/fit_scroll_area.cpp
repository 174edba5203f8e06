#include "ui/fit_scroll_area.h"

#include <QEvent>
#include <QScrollBar>
#include <algorithm>

namespace norvale {

FitScrollArea::FitScrollArea(QWidget* content, QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the controls inside, and the area scrolls to the one focused.
    setFocusPolicy(Qt::NoFocus);
    setWidget(content);  // watched by the scroll area from here on
}

int FitScrollArea::needed_height() const {
    return widget()->sizeHint().height() + 2 * frameWidth();
}

QSize FitScrollArea::sizeHint() const {
    return {widget()->sizeHint().width() + 2 * frameWidth(), needed_height()};
}

// While it scrolls, the scroll bar's width is added, so the bar never covers
// the content.
QSize FitScrollArea::minimumSizeHint() const {
    int width = widget()->minimumSizeHint().width() + 2 * frameWidth();
    if (scrolls_) width += verticalScrollBar()->sizeHint().width();
    return {width, std::min(needed_height(), 4 * fontMetrics().height())};
}

void FitScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    const bool scrolls = height() < needed_height();
    if (scrolls == scrolls_) return;
    scrolls_ = scrolls;
    updateGeometry();
}

bool FitScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // The content grew or shrank (a row shown, a text changed): so does the hint.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) {
        scrolls_ = height() < needed_height();
        updateGeometry();
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace norvale
