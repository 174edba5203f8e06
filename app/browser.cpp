#include "app/browser.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/workers.h"

namespace norvale {

void open_in_browser(const std::string& url) {
    QMetaObject::invokeMethod(
        &detail::gui_dispatcher(),
        [u = QUrl(QString::fromStdString(url))] { QDesktopServices::openUrl(u); },
        Qt::QueuedConnection);
}

}  // namespace norvale
