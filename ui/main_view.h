#pragma once
// The control panel's main view: the settings (account row, input and output
// groups) above, and below them the line of what is on, the button row and the
// log, which never scroll away. The log is 160 px where there is room; on a
// shorter screen it gives up height down to five lines before the settings
// start to scroll, and on a taller window it takes what is spare.

#include <QTextEdit>
#include <QWidget>

class QBoxLayout;
class QLabel;

namespace norvale {

class FitScrollArea;

class LogPane : public QTextEdit {
    Q_OBJECT
  public:
    static constexpr int PREFERRED_HEIGHT = 160;
    static constexpr int MIN_LINES = 5;

    using QTextEdit::QTextEdit;
    QSize sizeHint() const override;
    // Five lines of the pane's font.
    int min_height() const;
};

class MainView : public QWidget {
    Q_OBJECT
  public:
    MainView(QWidget* settings, QWidget* status, QBoxLayout* buttons, QLabel* log_label,
             LogPane* log, QWidget* parent = nullptr);

    FitScrollArea* scroll() const { return scroll_; }

  protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fit_log();

    FitScrollArea* scroll_ = nullptr;
    LogPane* log_ = nullptr;
};

}  // namespace norvale
