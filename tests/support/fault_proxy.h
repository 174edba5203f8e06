#pragma once
// A TCP proxy on loopback between the program and a stand-in, which plays the
// network's faults: every open connection reset and new ones refused, or a
// black hole that swallows bytes silently so that only time-outs notice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace norvale::test {

class FaultProxy {
  public:
    enum class Mode {
        pass,        // bytes go both ways
        down,        // open connections are reset; new ones are reset at once
        black_hole,  // open and new connections swallow every byte, for good
    };

    // Listens on 127.0.0.1 (a port the system chooses), forwards to
    // 127.0.0.1:upstream_port.
    explicit FaultProxy(std::uint16_t upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:PORT"
    std::string host_port() const;
    // Takes effect on the proxy's thread before it returns.
    void set(Mode mode);
    std::size_t accepted() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace norvale::test
