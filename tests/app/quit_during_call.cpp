// Starts a background HTTPS call to a loopback server that accepts and never
// answers, then quits the application the way the program does: cancel, join, return.
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/workers.h"
#include "net/https.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) return 2;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    auto bridge = norvale::run_async([url] { return norvale::net::get(url).status; },
                                     [](const QVariant&) { QCoreApplication::exit(3); },
                                     [](const QString&) { QCoreApplication::exit(4); });
    QTimer::singleShot(200, [&] {
        std::printf("quitting\n");
        std::fflush(stdout);
        app.quit();
    });
    const int code = app.exec();
    // As the program ends: the call is cancelled and its thread joined.
    norvale::net::cancel_all_requests();
    norvale::task_runner().join_all();
    return code;
}
