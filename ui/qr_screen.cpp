/*
 * Encodes an address once, on construction, and at each paint enlarges that image to fit the
 * window's current size, with the address as text below.
 */
#include "ui/qr_screen.h"

#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "ui/qr_code.h"
#include "ui/texts.h"

namespace norvale {

QrScreen::QrScreen(const std::string& url, QScreen* screen)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      code_(qr_code_image(url, 1)),
      url_(qs(url)) {
    setAttribute(Qt::WA_DeleteOnClose, false);  // the panel owns it
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    setCursor(Qt::BlankCursor);
}

void QrScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    // Whole pixels a module: a smoothed code reads badly from afar.
    const int text_h = height() / 12;
    const int room = std::min(width(), height() - text_h);
    // Rounded down: at 1920 by 1080, 990 pixels are left above the text, so a 37-pixel code is
    // drawn 26 times larger, 962 a side.
    const int scale = std::max(1, room / code_.width());
    const int side = code_.width() * scale;
    const QRect target((width() - side) / 2, (height() - text_h - side) / 2, side, side);
    p.drawImage(target, code_);  // no smoothing: QPainter's default
    QFont font = p.font();
    font.setPixelSize(std::max(12, text_h / 3));
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(0, height() - text_h, width(), text_h), Qt::AlignCenter, url_);
}

void QrScreen::mousePressEvent(QMouseEvent*) {
    // Only hides the window, as WA_DeleteOnClose is off; the object stays with its owner.
    close();
}

void QrScreen::keyPressEvent(QKeyEvent*) {
    close();
}

}  // namespace norvale
