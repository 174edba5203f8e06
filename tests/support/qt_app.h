#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>

namespace norvale::test {

// The process's Qt core application, made on first use (tests of non-widget code).
inline QCoreApplication& core_app() {
    static int argc = 1;
    static char name[] = "norvale-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds or `bound` has passed; true when it holds.
inline bool process_until(const std::function<bool()>& done,
                          std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > bound.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace norvale::test
