#pragma once
// The audience page's QR code filling a monitor, for the room to scan from
// their seats; a click or any key closes it.

#include <QImage>
#include <QString>
#include <QWidget>
#include <string>

class QScreen;

namespace norvale {

class QrScreen : public QWidget {
    Q_OBJECT
  public:
    // Covers `screen` (the overlay's monitor) once shown.
    QrScreen(const std::string& url, QScreen* screen);
    const QString& url() const { return url_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QImage code_;  // one pixel a module; scaled whole when painted
    QString url_;
};

}  // namespace norvale
