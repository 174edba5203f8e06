#pragma once
// The process's QApplication for widget tests, on Qt's offscreen platform.
#include <QApplication>

namespace norvale::test {

inline QApplication& gui_app() {
    static int argc = 3;
    static char name[] = "norvale-test";
    static char flag[] = "-platform";
    static char platform[] = "offscreen";
    static char* argv[] = {name, flag, platform, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    return *app;
}

}  // namespace norvale::test
