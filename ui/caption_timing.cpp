#include "ui/caption_timing.h"

#include <ctime>

namespace norvale {

CaptionTimingLog::CaptionTimingLog(const std::string& path)
    : file_(std::fopen(path.c_str(), "a")) {}

void CaptionTimingLog::stamp(const char* what) {
    if (!file_) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Unbuffered enough for a benchmark: one line per stamp, read after the run.
    std::fprintf(file_.get(), "%lld %s\n", now.tv_sec * 1000000000LL + now.tv_nsec, what);
}

}  // namespace norvale
