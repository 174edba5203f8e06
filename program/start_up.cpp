#include "program/start_up.h"

#include <QApplication>
#include <QTimer>

#include "account/login_dialog.h"

namespace norvale {

bool StartUp::show_login() {
    return show_login(try_auto_login());
}

bool StartUp::show_login(std::optional<User> user) {
    if (!user) {
        LoginDialog dialog;
        if (dialog.exec() != QDialog::Accepted || !dialog.user()) return false;
        user = dialog.user();
    }
    open_window(*user);
    return true;
}

void StartUp::open_window(const User& user) {
    panels_.push_back(std::make_unique<MainWindow>(user, periods_, caption_timing_));
    MainWindow* panel = panels_.back().get();
    // A closed panel goes once its run has ended and written its session; not
    // inside its own signal.
    QObject::connect(panel, &MainWindow::retired, panel, [this, panel] {
        QTimer::singleShot(0, [this, panel] {
            std::erase_if(panels_, [panel](const auto& p) { return p.get() == panel; });
        });
    });
    QObject::connect(panel, &MainWindow::logout_requested, [this] {
        if (!show_login()) QApplication::quit();
    });
    QObject::connect(panel, &MainWindow::lang_changed, [this, user] { reopen(user); });
    panel->show();
    current_ = panel;
}

void StartUp::reopen(const User& user) {
    MainWindow* old = current_;
    open_window(user);
    // The new language's panel shows what the old one showed.
    if (old->sharing_shown()) current_->show_sharing(true);
    QObject::disconnect(old, &MainWindow::lang_changed, nullptr, nullptr);
    QObject::disconnect(old, &MainWindow::logout_requested, nullptr, nullptr);
    old->close();
}

}  // namespace norvale
