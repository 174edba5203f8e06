#pragma once
// What the caption page benchmarks share: viewers read on one thread of their
// own with the arrival time of each line event, resident memory, percentiles.

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_probe.h"

namespace norvale::bench {

using Clock = std::chrono::steady_clock;

inline long rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Reads every viewer on one thread and notes when each line event arrived.
class Readers {
  public:
    explicit Readers(std::vector<std::unique_ptr<test::HttpProbe>>& probes)
        : probes_(probes), counts_(probes.size()), arrived_(probes.size()) {
        epoll_ = ::epoll_create1(0);
        for (std::size_t i = 0; i < probes_.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, probes_[i]->fd(), &ev);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Readers() {
        stop_ = true;
        thread_.join();
        ::close(epoll_);
    }
    // Line events viewer i has received so far, and when the latest arrived.
    std::size_t count(std::size_t i) const { return counts_[i].load(std::memory_order_acquire); }
    Clock::time_point arrived(std::size_t i) const {
        return Clock::time_point(Clock::duration(arrived_[i].load(std::memory_order_acquire)));
    }

  private:
    void run() {
        std::vector<std::string> pending(probes_.size());
        epoll_event events[64];
        char buf[65536];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 64, 50);
            for (int k = 0; k < n; ++k) {
                const auto i = events[k].data.u64;
                const auto got = ::recv(probes_[i]->fd(), buf, sizeof buf, 0);
                if (got <= 0) continue;
                const auto now = Clock::now();
                pending[i].append(buf, static_cast<std::size_t>(got));
                std::size_t lines = 0, at = 0;
                while ((at = pending[i].find("event: line\n", at)) != std::string::npos) {
                    const auto end = pending[i].find("\n\n", at);
                    if (end == std::string::npos) break;
                    ++lines;
                    at = end + 2;
                }
                if (!lines) continue;
                pending[i].erase(0, at);
                arrived_[i].store(now.time_since_epoch().count(), std::memory_order_relaxed);
                counts_[i].fetch_add(lines, std::memory_order_release);
            }
        }
    }

    std::vector<std::unique_ptr<test::HttpProbe>>& probes_;
    std::vector<std::atomic<std::size_t>> counts_;
    std::vector<std::atomic<Clock::rep>> arrived_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace norvale::bench
