#pragma once
// Stamps of a caption's way through the GUI thread, from the run's
// `translated` to the overlay's image handed to the window system. Written
// only when the whole-run benchmark asks for them (tests/bench/run_bench.sh):
// one line per stamp, CLOCK_MONOTONIC in nanoseconds (comparable with other
// processes' stamps), then what happened.

#include <cstdio>
#include <memory>
#include <string>

namespace norvale {

class CaptionTimingLog {
  public:
    // Appends to the file at `path`; stamps are dropped when it can't be opened.
    explicit CaptionTimingLog(const std::string& path);
    void stamp(const char* what);

  private:
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
};

}  // namespace norvale
