// Program entry: trust store, environment, Qt application, settings and UI
// language, the sign-in gate, then the control panel's event loop.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "account/auth.h"
#include "account/login_dialog.h"
#include "app/config.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "net/https.h"
#include "net/tls.h"
#include "ui/main_window.h"
#include "ui/overlay.h"

namespace {

using norvale::MainWindow;
using norvale::User;

class StartUp {
  public:
    // The sign-in gate: the saved sign-in, else the dialog. True when a panel opened.
    bool show_login() {
        auto user = norvale::try_auto_login();
        if (!user) {
            norvale::LoginDialog dialog;
            if (dialog.exec() != QDialog::Accepted || !dialog.user()) return false;
            user = dialog.user();
        }
        open_window(*user);
        return true;
    }

    void open_window(const User& user) {
        panels_.push_back(std::make_unique<MainWindow>(user));
        MainWindow* panel = panels_.back().get();
        // A closed panel goes once its run has ended and written its session.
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

    // A new panel in the new language first: closing the last window would end the program.
    void reopen(const User& user) {
        MainWindow* old = current_;
        open_window(user);
        QObject::disconnect(old, &MainWindow::lang_changed, nullptr, nullptr);
        QObject::disconnect(old, &MainWindow::logout_requested, nullptr, nullptr);
        old->close();
    }

  private:
    std::vector<std::unique_ptr<MainWindow>> panels_;
    MainWindow* current_ = nullptr;
};

// SIGTERM (the desktop session ending, `kill`) and SIGINT end the program the
// way closing its window does: a run stops and its session is written. The
// handler only writes a byte; the GUI thread does the rest.
int signal_fds[2] = {-1, -1};

void on_termination_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signal_fds[1], &byte, 1);
}

void close_on_termination_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_fds) != 0)
        return;
    auto* notifier = new QSocketNotifier(signal_fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(signal_fds[0], bytes, sizeof bytes) > 0) {
        }
        QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = &on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// How long a run that was stopped by the last window's close may take to end
// on its own (its last report to the backend) before its calls are cancelled.
constexpr auto EXIT_GRACE = std::chrono::milliseconds(1000);

int run_program(QApplication& app) {
    StartUp start;
    if (!start.show_login()) return 0;
    QApplication::setQuitOnLastWindowClosed(true);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] {
        QTimer::singleShot(EXIT_GRACE, [] { norvale::net::cancel_all_requests(); });
    });
    return app.exec();
}  // the panels go here; a run still under way is handed to the task runner

}  // namespace

int main(int argc, char** argv) {
    const auto trust_store_load = norvale::net::use_system_trust_store();
    norvale::load_env_file();

    auto qt_args = norvale::qt_arguments(argc, argv);
    int qt_argc = static_cast<int>(qt_args.size()) - 1;
    QApplication app(qt_argc, qt_args.data());
    // The menu entry's name: docks and Wayland compositors match windows to it.
    QGuiApplication::setDesktopFileName("org.norvale.Norvale");
    QApplication::setApplicationName("Norvale");
    QApplication::setQuitOnLastWindowClosed(false);
    close_on_termination_signals();

    norvale::set_lang(norvale::Settings::load(norvale::Settings::Keys::skip).ui_lang);

    const int code = run_program(app);
    // Background work ends with the program: calls still waiting on a server are
    // cancelled, and every thread is joined while the application still exists.
    norvale::net::cancel_all_requests();
    norvale::task_runner().join_all();
    return code;
}
