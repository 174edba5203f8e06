// Program entry: environment, Qt application, settings and UI language.
#include <QApplication>

#include "app/config.h"
#include "app/i18n.h"

int main(int argc, char** argv) {
    norvale::load_env_file();

    QApplication app(argc, argv);
    QApplication::setApplicationName("Norvale");
    QApplication::setQuitOnLastWindowClosed(false);

    const auto settings = norvale::Settings::load();
    norvale::set_lang(settings.ui_lang);

    // The sign-in gate and the control panel open here once they exist.
    return 0;
}
