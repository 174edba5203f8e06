#include "app/workers.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace norvale::detail {

QObject& gui_dispatcher() {
    static QObject* dispatcher = [] {
        auto* d = new QObject;  // never deleted, see the header
        if (auto* app = QCoreApplication::instance()) d->moveToThread(app->thread());
        return d;
    }();
    return *dispatcher;
}

QString failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace norvale::detail

namespace norvale {

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace norvale
