// The program's entry and composition root: trust store, environment, Qt
// application, settings and UI language, the test seams, the sign-in gate and
// the control panels' event loop; at the end, background work is cancelled and
// joined before main returns.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "app/config.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "net/https.h"
#include "net/tls.h"
#include "program/start_up.h"
#include "program/test_seams.h"
#include "ui/caption_timing.h"
#include "ui/overlay.h"
#include "ui/panel_fonts.h"

namespace {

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

// NORVALE_TEST_HEARTBEAT_MS and NORVALE_TEST_BILLING_REFRESH_MS over the defaults.
norvale::PanelPeriods panel_periods_from_environment() {
    norvale::PanelPeriods periods;
    periods.heartbeat = norvale::shortened_period("NORVALE_TEST_HEARTBEAT_MS", periods.heartbeat);
    periods.billing_refresh =
        norvale::shortened_period("NORVALE_TEST_BILLING_REFRESH_MS", periods.billing_refresh);
    return periods;
}

// How long a run that was stopped by the last window's close may take to end
// on its own (its last report to the backend) before its calls are cancelled.
constexpr auto EXIT_GRACE = std::chrono::milliseconds(1000);

// NORVALE_TEST_CAPTION_TIMING names the file the whole-run benchmark reads the
// caption stamps from; without it nothing is stamped.
std::unique_ptr<norvale::CaptionTimingLog> caption_timing_from_environment() {
    const char* path = std::getenv("NORVALE_TEST_CAPTION_TIMING");
    if (!path || !*path) return nullptr;
    return std::make_unique<norvale::CaptionTimingLog>(path);
}

// The automatic sign-in at start waits for the trust store, still loading, and
// for the identity service; meanwhile this thread lays out the panel's scripts,
// so that their fonts are ready when the panel is built. It stops as soon as the
// sign-in has answered, so the sign-in dialog is not held up.
std::optional<norvale::User> sign_in_while_preparing_fonts() {
    auto restored = std::async(std::launch::async, [] { return norvale::try_auto_login(); });
    std::vector<std::function<void()>> steps;
    for (auto& sample : norvale::panel_font_samples())
        steps.emplace_back([sample = std::move(sample)] { norvale::lay_out(sample); });
    return norvale::run_until_ready(restored, steps);
}

int run_program(QApplication& app) {
    const auto caption_timing = caption_timing_from_environment();
    norvale::StartUp start(panel_periods_from_environment(), caption_timing.get());
    if (!start.show_login(sign_in_while_preparing_fonts())) return 0;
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
