#pragma once
// A raw-socket HTTP/1.1 client for tests of the loopback servers: sends exactly
// the bytes a test writes (any method, any Host) and reads what comes back,
// with every wait bounded. Also reads a Server-Sent Events stream frame by frame.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvale::test {

class HttpProbe {
  public:
    explicit HttpProbe(unsigned short port) : HttpProbe(port, "127.0.0.1") {}
    // To `to`:`port` from the address `from` (empty: the system's choice). Any
    // address of 127.0.0.0/8 can stand for another machine or interface.
    HttpProbe(unsigned short port, const std::string& to, const std::string& from = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (!from.empty()) {
            ::inet_pton(AF_INET, from.c_str(), &addr.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close();
                return;
            }
        }
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    }
    ~HttpProbe() { close(); }
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A small receive buffer makes a reader that falls behind quickly.
    void shrink_receive_buffer() {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // GET `target` with `host` (empty: no Host line), `extra` header lines
    // (each ending in CRLF) and nothing else special.
    bool get(const std::string& target, const std::string& host, const std::string& method = "GET",
             const std::string& extra = {}) {
        std::string req = method + " " + target + " HTTP/1.1\r\n";
        if (!host.empty()) req += "Host: " + host + "\r\n";
        req += extra + "Accept: */*\r\n\r\n";
        return send(req);
    }

    // Reads until the peer closes or `bound` passes; everything received so far.
    const std::string& read_all(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (read_some(end)) {
        }
        return data_;
    }

    // Reads until `data()` holds `text` (true) or the bound passes / the peer closes.
    bool read_until(const std::string& text,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (data_.find(text) == std::string::npos) {
            if (!read_some(end)) return data_.find(text) != std::string::npos;
        }
        return true;
    }

    // True when the peer closed the connection within `bound`.
    bool closed_within(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (read_some(end)) {
        }
        return eof_;
    }

    // Takes what has arrived without waiting (for loops that also run Qt's events).
    void pump() {
        while (read_some(std::chrono::steady_clock::now())) {
        }
    }

    const std::string& data() const { return data_; }
    int status() const {
        if (data_.rfind("HTTP/1.1 ", 0) != 0 || data_.size() < 12) return 0;
        return std::stoi(data_.substr(9, 3));
    }
    std::string body() const {
        const auto at = data_.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : data_.substr(at + 4);
    }
    std::string head() const { return data_.substr(0, data_.find("\r\n\r\n")); }

    struct Event {
        std::string name, data, id;
    };
    // The SSE frames received so far (comments and retry lines left out).
    std::vector<Event> events() const {
        std::vector<Event> out;
        const std::string b = body();
        std::size_t pos = 0;
        for (;;) {
            const auto end = b.find("\n\n", pos);
            if (end == std::string::npos) break;
            Event e;
            std::size_t line = pos;
            while (line < end) {
                auto nl = b.find('\n', line);
                if (nl == std::string::npos || nl > end) nl = end;
                const std::string l = b.substr(line, nl - line);
                if (l.rfind("event: ", 0) == 0) e.name = l.substr(7);
                if (l.rfind("data: ", 0) == 0) e.data = l.substr(6);
                if (l.rfind("id: ", 0) == 0) e.id = l.substr(4);
                line = nl + 1;
            }
            if (!e.name.empty()) out.push_back(e);
            pos = end + 2;
        }
        return out;
    }
    // Reads until `count` events have arrived; false when the bound passes first.
    bool wait_events(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (events().size() < count) {
            if (!read_some(end)) return events().size() >= count;
        }
        return true;
    }

  private:
    // One read; false at the deadline or the end of the stream.
    bool read_some(std::chrono::steady_clock::time_point end) {
        if (fd_ < 0 || eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[16384];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        data_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string data_;
};

// Waits (bounded) until a server's own count of open event streams is `n`.
template <class Server>
bool viewers_become(const Server& server, std::size_t n,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (server.viewers() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace norvale::test
