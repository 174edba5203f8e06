#include "tests/fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/credential_store.h"

namespace norvale::fuzz {

namespace {

std::string made_dir;

void remove_made_dir() {
    std::error_code ec;
    std::filesystem::remove_all(made_dir, ec);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// The fuzzer's own timer signal interrupts blocking calls: those are taken up again.
void connect_to(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EINTR) fail("connect");
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) fail("poll");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = err;
        fail("connect");
    }
}

}  // namespace

const std::filesystem::path& private_app_dir() {
    static const std::filesystem::path dir = [] {
        // Memory-backed when there is one: a file rewritten per input on a busy
        // disk makes a target a hundred times slower.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec)
                              ? std::filesystem::path("/dev/shm")
                              : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "norvale-fuzz.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        made_dir = tmpl;
        std::atexit(remove_made_dir);
        ::setenv("NORVALE_APP_DIR", tmpl.c_str(), 1);
        // No deployment values: nothing may reach for the network.
        ::unsetenv("FIREBASE_API_KEY");
        ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        install_credential_store(make_memory_store());
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

void send_over_loopback(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    connect_to(fd, port);
    // The server may answer and close before it has read everything.
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace norvale::fuzz
