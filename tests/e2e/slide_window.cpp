// A presentation slide filling the screen, for the pictures of captions over
// a talk: a title, a few points and a bar chart, drawn here (no outside file).
//   slide_window [TITLE]   (the window's title, "Norvale test slide" by default)
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace {

// Paints one fixed slide in a single paint handler and shows it over the primary screen until the
// process ends. Positions and font sizes are mostly fractions of the window's current width and
// height, so the layout follows the screen size. Painting runs in order, background first, and
// each step inherits the painter's pen, brush and font from the one before.
class Slide : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double w = width(), h = height();
        // The live caption journey waits for this exact colour at pixel (20, 540), so the left
        // margin there must stay plain.
        p.fillRect(rect(), QColor("#f7f8fa"));
        p.fillRect(QRectF(0, 0, w, h * 0.2), QColor("#1f3b63"));
        p.fillRect(QRectF(0, h * 0.2, w, h * 0.008), QColor("#f2a33a"));

        QFont title = font();
        title.setPixelSize(static_cast<int>(h * 0.065));
        title.setBold(true);
        p.setFont(title);
        p.setPen(Qt::white);
        p.drawText(QRectF(w * 0.06, 0, w * 0.88, h * 0.2), Qt::AlignVCenter | Qt::AlignLeft,
                   "Field study: captions in the lecture hall");

        QFont body = font();
        body.setPixelSize(static_cast<int>(h * 0.036));
        p.setFont(body);
        p.setPen(QColor("#22303f"));
        const char* points[] = {
            "Three universities, 42 lectures",
            "Live captions on the hall's screen",
            "Questions from the audience doubled",
            "Next: every student's own language",
        };
        double y = h * 0.28;
        for (const char* point : points) {
            p.setBrush(QColor("#f2a33a"));
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(w * 0.075, y + h * 0.022), h * 0.009, h * 0.009);
            // The dot was drawn with no pen; without a new one the text would not show.
            p.setPen(QColor("#22303f"));
            p.drawText(QRectF(w * 0.095, y, w * 0.5, h * 0.08), Qt::TextWordWrap, point);
            // Steps just past the 0.08 h text box, so rows never overlap: 0.28, 0.365, 0.45, 0.535
            // h.
            y += h * 0.085;
        }

        // Questions per lecture, before and after.
        const double base = h * 0.62, left = w * 0.64, bar = w * 0.06;
        const double values[] = {0.35, 0.5, 0.78, 0.92};
        const char* labels[] = {"Sep", "Oct", "Nov", "Dec"};
        QFont small = font();
        small.setPixelSize(static_cast<int>(h * 0.024));
        p.setFont(small);
        for (int i = 0; i < 4; ++i) {
            const double x = left + i * bar * 1.4;
            // y grows downwards, so a taller bar has a smaller top: 0.92 gives 0.62 h - 0.276 h =
            // 0.344 h, still below the heading, which ends at 0.3 h.
            const double top = base - values[i] * h * 0.3;
            p.setPen(Qt::NoPen);
            // The first two bars are the pale "before", the last two the dark "after".
            p.setBrush(QColor(i < 2 ? "#9db3cf" : "#1f3b63"));
            p.drawRoundedRect(QRectF(x, top, bar, base - top), 6, 6);
            p.setPen(QColor("#51606f"));
            p.drawText(QRectF(x, base + h * 0.01, bar, h * 0.04), Qt::AlignCenter, labels[i]);
        }
        p.setPen(QPen(QColor("#51606f"), 2));
        p.drawLine(QPointF(left - w * 0.01, base), QPointF(left + 4 * bar * 1.4, base));
        p.drawText(QRectF(left, h * 0.25, w * 0.35, h * 0.05), Qt::AlignLeft,
                   "Questions per lecture");

        p.setFont(small);
        p.setPen(QColor("#8a96a3"));
        p.drawText(QRectF(w * 0.06, h * 0.9, w * 0.88, h * 0.06), Qt::AlignVCenter | Qt::AlignRight,
                   "7 / 18");
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Declared after the application, which must exist before any widget and outlive it.
    Slide slide;
    slide.setWindowTitle(argc > 1 ? argv[1] : "Norvale test slide");
    slide.setGeometry(QGuiApplication::primaryScreen()->geometry());
    slide.show();
    return app.exec();
}
