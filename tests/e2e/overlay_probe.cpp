// The real caption overlay with one caption, started the way the program
// starts its application object, for the check under a Wayland compositor:
// prints the platform and the window's place, then runs until ended.
#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdio>

#include "tests/support/board_overlay.h"
#include "ui/overlay.h"

int main(int argc, char** argv) {
    auto args = norvale::qt_arguments(argc, argv);
    int qt_argc = static_cast<int>(args.size()) - 1;
    QApplication app(qt_argc, args.data());
    norvale::Settings settings;
    settings.font_size = 40;
    settings.overlay_opacity = 0.9;
    settings.clear_after_sec = 3600;
    settings.position = "top";
    settings.margin_px = 200;
    // The program's overlay always comes after its control panel; weston shows
    // an unmanaged Xwayland window only once a managed one has been mapped.
    QWidget panel;
    panel.resize(200, 80);
    panel.show();
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 1000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    panel.hide();
    norvale::test::BoardOverlay view(settings);
    norvale::CaptionOverlay& overlay = view.overlay;
    overlay.show();
    view.add_line("", "Captions stay on top and let clicks through");
    const auto g = overlay.geometry();
    std::printf("platform %s\ngeometry %d %d %d %d\n", qPrintable(QGuiApplication::platformName()),
                g.x(), g.y(), g.width(), g.height());
    std::fflush(stdout);
    return app.exec();
}
