#include "app/browser.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

namespace norvale {

void open_in_browser(const std::string& url) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [u = QUrl(QString::fromStdString(url))] { QDesktopServices::openUrl(u); },
        Qt::QueuedConnection);
}

}  // namespace norvale
