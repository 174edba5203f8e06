// The level bar paints exactly what a QProgressBar paints, through Qt's real
// repaint path (the offscreen platform's backing store), while repainting only
// itself; its visible step is the change a QProgressBar repaints for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QProxyStyle>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "tests/ui/offscreen_app.h"
#include "ui/level_bar.h"

namespace norvale {
namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        paints += e->type() == QEvent::Paint;
        return false;
    }
};

// The panel's input group in miniature: a box with a form around the bar.
struct Panel {
    explicit Panel(QProgressBar* level) : bar(level) {
        auto* root = new QVBoxLayout(&window);
        box = new QGroupBox("Input");
        auto* form = new QFormLayout(box);
        form->addRow("Microphone", new QComboBox);
        bar->setRange(0, 100);
        bar->setTextVisible(false);
        bar->setFixedHeight(8);
        bar->setValue(0);
        form->addRow("Input level", bar);
        form->addRow("Spoken language", new QComboBox);
        root->addWidget(box);
        window.resize(520, 160);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // What the window's backing store holds: what Qt painted and would flush.
    QImage shot() { return window.screen()->grabWindow(window.winId()).toImage(); }

    QWidget window;
    QGroupBox* box = nullptr;
    QProgressBar* bar = nullptr;
};

TEST(LevelBar, PaintsExactlyWhatAProgressBarPaints) {
    Panel plain(new QProgressBar);
    auto* ours = new LevelBar;
    Panel panel(ours);
    QApplication::processEvents();

    auto expect_same = [&](int value, const char* when) -> QImage {
        plain.bar->setValue(value);
        plain.bar->repaint();        // a QProgressBar skips small changes; its picture is wanted
        panel.bar->setValue(value);  // the level bar repaints on its own
        QApplication::processEvents();
        const QImage want = plain.shot();
        const QImage got = panel.shot();
        EXPECT_FALSE(want.isNull());
        EXPECT_EQ(got, want) << when << ", value " << value;
        return got;
    };
    QImage last;
    for (const int v : {0, 1, 2, 40, 37, 100, 99, 55, 3, 0, 55, 40}) {
        const QImage now = expect_same(v, "default look");
        EXPECT_NE(now, last) << "value " << v << " changed nothing on screen";
        last = now;
    }
    EXPECT_EQ(ours->images_held(), 9);  // one per value shown

    // Each change of look draws afresh.
    plain.window.resize(640, 170);
    panel.window.resize(640, 170);
    QApplication::processEvents();
    expect_same(62, "wider");
    expect_same(40, "wider");

    QPalette palette = panel.window.palette();
    palette.setColor(QPalette::Window, QColor(30, 60, 90));
    palette.setColor(QPalette::Highlight, QColor(200, 120, 0));
    plain.window.setPalette(palette);
    panel.window.setPalette(palette);
    QApplication::processEvents();
    expect_same(40, "new palette");
    expect_same(70, "new palette");

    plain.box->setEnabled(false);
    panel.box->setEnabled(false);
    QApplication::processEvents();
    expect_same(70, "disabled");
    expect_same(20, "disabled");
}

TEST(LevelBar, ANewValueRepaintsTheBarAlone) {
    auto* ours = new LevelBar;
    Panel panel(ours);
    QApplication::processEvents();
    PaintCounter box;
    PaintCounter bar;
    panel.box->installEventFilter(&box);
    ours->installEventFilter(&bar);
    for (const int v : {10, 11, 30, 10, 11, 100, 0}) {
        ours->setValue(v);
        QApplication::processEvents();
    }
    EXPECT_EQ(bar.paints, 7);  // every change, even by one
    EXPECT_EQ(box.paints, 0);
    EXPECT_EQ(ours->images_held(), 5);
}

// Counts the style's drawings of a progress bar.
class CountingStyle : public QProxyStyle {
  public:
    mutable int bars = 0;

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        bars += element == CE_ProgressBar;
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// Speech sweeps the whole range in any order, for hours: once every value has
// been shown, no level costs the style's drawing (on the desktop it fills its
// spans on Qt's thread pool, waking two threads per repaint).
TEST(LevelBar, EveryValueIsDrawnOnce) {
    CountingStyle style;  // outlives the bar
    auto* ours = new LevelBar;
    Panel panel(ours);
    ours->setStyle(&style);
    QApplication::processEvents();
    std::vector<int> values(101);
    std::iota(values.begin(), values.end(), 0);
    std::mt19937 shuffle(18);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(values.begin(), values.end(), shuffle);
        for (const int v : values) {
            ours->setValue(v);
            QApplication::processEvents();
        }
        EXPECT_EQ(style.bars, 101) << "round " << round;
    }
    EXPECT_EQ(ours->images_held(), 101);
}

// A bar alone in its window, shown.
void show_bar(QProgressBar& bar, int width, bool text) {
    bar.setRange(0, 100);
    bar.setTextVisible(text);
    bar.setFixedSize(width, text ? 20 : 8);
    bar.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&bar));
}

// The smallest change d from 50 for which a QProgressBar of that width repaints.
int progress_bar_step(int width) {
    QProgressBar plain;
    show_bar(plain, width, false);
    PaintCounter counter;
    plain.installEventFilter(&counter);
    for (int d = 1; d <= 50; ++d) {
        plain.setValue(50);
        plain.repaint();
        QApplication::processEvents();
        counter.paints = 0;
        plain.setValue(50 + d);
        QApplication::processEvents();
        if (counter.paints > 0) return d;
    }
    return -1;
}

TEST(LevelBar, VisibleStepIsTheChangeAProgressBarRepaintsFor) {
    for (const int width : {60, 150, 300, 465, 900}) {
        LevelBar bar;
        show_bar(bar, width, false);
        const int want = progress_bar_step(width);
        EXPECT_GT(want, 0);
        EXPECT_EQ(bar.visible_step()->load(), want) << "width " << width;
    }
    // With the text shown, every value is a change.
    LevelBar text;
    show_bar(text, 100, true);
    EXPECT_EQ(text.visible_step()->load(), 1);
}

}  // namespace
}  // namespace norvale
