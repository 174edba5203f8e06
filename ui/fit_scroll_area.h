#pragma once
// A vertical scroll area that asks for its content's whole height and is never
// narrower than its content: on a screen tall enough it looks like no scroll
// area at all, and on a shorter one it scrolls instead of cutting.

#include <QScrollArea>

namespace norvale {

class FitScrollArea : public QScrollArea {
    Q_OBJECT
  public:
    explicit FitScrollArea(QWidget* content, QWidget* parent = nullptr);

    // The height that shows all of the content.
    int needed_height() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    bool scrolls_ = false;
};

}  // namespace norvale
