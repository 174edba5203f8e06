#pragma once
// A reverse proxy hop of the test's own, as nginx with
// `proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for` behaves: each
// request (one a connection) goes on to the upstream from `source`, with the
// client's address appended to any X-Forwarded-For it brought. Connections are
// served side by side, a thread each.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_client.h"

namespace norvale::test {

class ForwardingProxy {
  public:
    ForwardingProxy(int upstream_port, std::string source)
        : upstream_(upstream_port), source_(std::move(source)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("proxy: can't listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ForwardingProxy() {
        stop_ = true;
        thread_.join();
        for (auto& t : served_) t.join();
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (fd < 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            served_.emplace_back([this, fd, client = std::string(text)] {
                serve(fd, client);
                ::close(fd);
            });
        }
    }

    // Bounded waits: a test's request head arrives at once or never.
    static std::string read_head(int fd) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos && in.size() < 64 * 1024) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        return in;
    }

    void serve(int fd, const std::string& client) {
        auto request = read_head(fd);
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // Joins the client's own X-Forwarded-For lines into one and appends the peer.
        std::string head, forwarded;
        std::size_t at = 0;
        while (at < end) {
            const auto eol = request.find("\r\n", at);
            const auto line = request.substr(at, eol - at);
            at = eol + 2;
            std::string name = line.substr(0, line.find(':'));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "x-forwarded-for") {
                auto v = line.substr(line.find(':') + 1);
                v.erase(0, v.find_first_not_of(' '));
                forwarded += (forwarded.empty() ? "" : ", ") + v;
            } else if (name != "connection") {
                head += line + "\r\n";
            }
        }
        forwarded += (forwarded.empty() ? "" : ", ") + client;
        head += "X-Forwarded-For: " + forwarded + "\r\nConnection: close\r\n\r\n";
        RawClient up(upstream_, source_.c_str());
        if (!up.connected()) return;
        up.send(head + request.substr(end + 4));
        const auto answer = up.read_all(std::chrono::seconds(10));
        std::string_view rest = answer;
        while (!rest.empty()) {
            const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int upstream_;
    std::string source_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> served_;  // only the accepting thread touches it
};

}  // namespace norvale::test
