#include "ui/main_view.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

#include "ui/fit_scroll_area.h"

namespace norvale {

QSize LogPane::sizeHint() const {
    return {QTextEdit::sizeHint().width(), PREFERRED_HEIGHT};
}

int LogPane::min_height() const {
    const int margin = static_cast<int>(std::ceil(document()->documentMargin()));
    return MIN_LINES * fontMetrics().lineSpacing() + 2 * margin + 2 * frameWidth();
}

MainView::MainView(QWidget* settings, QWidget* status, QBoxLayout* buttons, QLabel* log_label,
                   LogPane* log, QWidget* parent)
    : QWidget(parent), log_(log) {
    scroll_ = new FitScrollArea(settings);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(scroll_);
    column->addWidget(status);
    column->addLayout(buttons);
    column->addWidget(log_label);
    column->addWidget(log_, 1);  // the spare height is the log's
    log_->ensurePolished();
    log_->setMinimumHeight(log_->min_height());
    log_->setMaximumHeight(LogPane::PREFERRED_HEIGHT);  // until the view has a height
}

bool MainView::event(QEvent* event) {
    // A row shown or hidden, above or below, moves the log's share.
    if (event->type() == QEvent::LayoutRequest) fit_log();
    return QWidget::event(event);
}

void MainView::resizeEvent(QResizeEvent* event) {
    fit_log();
    QWidget::resizeEvent(event);
}

// The log gets what the rest leaves when the settings are shown whole, and
// never less than five lines; below that the settings scroll.
void MainView::fit_log() {
    auto* column = layout();
    const QMargins margins = column->contentsMargins();
    int others = margins.top() + margins.bottom();
    int shown = 0;
    for (int i = 0; i < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        if (item->isEmpty()) continue;
        ++shown;
        if (item->widget() == log_) continue;
        others += item->widget() == scroll_ ? scroll_->needed_height() : item->sizeHint().height();
    }
    others += column->spacing() * std::max(0, shown - 1);
    const int room = height() - others;
    // With room for the whole log, it takes what is spare (it has the stretch).
    log_->setMaximumHeight(room >= LogPane::PREFERRED_HEIGHT
                               ? QWIDGETSIZE_MAX
                               : std::max(log_->minimumHeight(), room));
}

}  // namespace norvale
