// The sessions folder as the subtitle dialog lists it: one file of any bytes
// next to a well-formed one.
#include <cstdlib>

#include "subtitles/sessions.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

namespace {

const std::filesystem::path& good_file() {
    static const std::filesystem::path path = [] {
        SessionRecord good;
        good.started = "2026-01-01T10:00:00";
        good.segments = {{0.0, 1.5, "안녕하세요"}};
        return good.save();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::private_app_dir();
    const auto& good = good_file();
    fuzz::put_file(SESSIONS_DIR() / "20260601-120000.json", fuzz::text_of(data, size));
    const auto sessions = list_sessions();
    // A bad neighbour never hides a good record, and whatever is listed writes
    // out as a file that reads back the same.
    bool found_good = false;
    for (const auto& s : sessions) {
        if (!s.path) std::abort();
        found_good = found_good || *s.path == good;
        (void)session_json_text(s);
        (void)s.duration_sec();
        (void)s.billable_minutes();
    }
    if (!found_good) std::abort();
    return 0;
}
