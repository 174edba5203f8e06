// Program entry: trust store, environment, Qt application, settings and UI language.
#include <QApplication>

#include "app/config.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "net/tls.h"

int main(int argc, char** argv) {
    norvale::net::use_system_trust_store();
    norvale::load_env_file();

    QApplication app(argc, argv);
    QApplication::setApplicationName("Norvale");
    QApplication::setQuitOnLastWindowClosed(false);

    const auto settings = norvale::Settings::load();
    norvale::set_lang(settings.ui_lang);

    // The sign-in gate and the control panel open here once they exist.
    norvale::end_process(0);
}
