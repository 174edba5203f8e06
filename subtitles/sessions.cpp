#include "subtitles/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/fileio.h"

namespace norvale {
namespace {

// Session files are ours, but a bound keeps a stray huge .json from eating memory.
constexpr std::uintmax_t MAX_SESSION_FILE_BYTES = 64u << 20;

// Rounded to the nearest thousandth of the exact value (ties to even), then the
// shortest text that reads back as that number, always with a fraction part.
std::string json_time(double v) {
    if (!std::isfinite(v)) v = 0.0;  // JSON has no such numbers; times from a run are finite
    char buf[512];
    const auto fixed3 = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    double rounded = 0.0;
    std::from_chars(buf, fixed3.ptr, rounded);
    if (rounded == 0.0) rounded = 0.0;  // no "-0.0"
    const auto shortest = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
    std::string out(buf, shortest.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string file_stem(const StartedTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(err));
}

// Claims a file name no other session holds: YYYYMMDD-HHMMSS.json, else (a run
// started in the same second) YYYYMMDD-HHMMSS_2.json, _3, ... which sort after
// the plain name, so listing still shows the later run first. The empty file
// is the claim; the caller replaces it whole.
std::filesystem::path claim_new_path(const StartedTime& started) {
    const auto dir = SESSIONS_DIR();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw FileError("Cannot create " + dir.string() + ": " + ec.message());
    const auto stem = file_stem(started);
    for (int n = 1;; ++n) {
        const auto path =
            dir / (n == 1 ? stem + ".json" : stem + "_" + std::to_string(n) + ".json");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) fail(path, errno);
    }
}

std::optional<SessionRecord> read_session(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_SESSION_FILE_BYTES) return std::nullopt;
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;  // also a parse failure (discarded)

    SessionRecord rec;
    const auto started = doc.find("started");
    if (started == doc.end() || !started->is_string()) return std::nullopt;
    rec.started = started->get<std::string>();
    if (const auto lang = doc.find("source_lang"); lang != doc.end()) {
        if (!lang->is_string()) return std::nullopt;
        rec.source_lang = lang->get<std::string>();
    }
    if (const auto segs = doc.find("segments"); segs != doc.end()) {
        if (!segs->is_array()) return std::nullopt;
        rec.segments.reserve(segs->size());
        for (const auto& s : *segs) {
            // Exactly start, end and text; the rest of the program needs numbers and text.
            if (!s.is_object() || s.size() != 3) return std::nullopt;
            const auto start = s.find("start"), end = s.find("end"), txt = s.find("text");
            if (start == s.end() || end == s.end() || txt == s.end()) return std::nullopt;
            if (!start->is_number() || !end->is_number() || !txt->is_string()) return std::nullopt;
            rec.segments.push_back(
                {start->get<double>(), end->get<double>(), txt->get<std::string>()});
        }
    }
    rec.path = path;
    return rec;
}

}  // namespace

std::optional<StartedTime> parse_started(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS, nothing more, nothing less.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return std::nullopt;
    }
    const auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    StartedTime t{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
    const std::chrono::year_month_day date{std::chrono::year(t.year),
                                           std::chrono::month(static_cast<unsigned>(t.month)),
                                           std::chrono::day(static_cast<unsigned>(t.day))};
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return t;
}

double SessionRecord::duration_sec() const {
    return segments.empty() ? 0.0 : segments.back().end;
}

int SessionRecord::billable_minutes() const {
    if (segments.empty()) return 0;
    const double minutes = std::ceil(duration_sec() / 60.0);
    return minutes >= 1.0 ? static_cast<int>(std::min(minutes, 1e9)) : 1;
}

std::filesystem::path SessionRecord::save() {
    const auto text = to_platform_newlines(session_json_text(*this));
    if (path) {
        write_file_atomic(*path, text);
        return *path;
    }
    const auto when = parse_started(started);
    if (!when) throw FileError("Cannot name a session file after \"" + started + "\"");
    const auto fresh = claim_new_path(*when);
    try {
        write_file_atomic(fresh, text);
    } catch (...) {
        ::unlink(fresh.c_str());  // give the claimed name back
        throw;
    }
    path = fresh;
    return fresh;
}

std::filesystem::path SESSIONS_DIR() {
    return data_dir() / "sessions";
}

std::string session_json_text(const SessionRecord& record) {
    std::string out;
    out.reserve(128 + record.segments.size() * 96);
    out += "{\n \"started\": " + json_string(record.started) + ",\n";
    out += " \"source_lang\": " + json_string(record.source_lang) + ",\n";
    if (record.segments.empty()) {
        out += " \"segments\": []\n}";
        return out;
    }
    out += " \"segments\": [\n";
    for (size_t i = 0; i < record.segments.size(); ++i) {
        const auto& s = record.segments[i];
        out += "  {\n   \"start\": " + json_time(s.start) + ",\n   \"end\": " + json_time(s.end) +
               ",\n   \"text\": " + json_string(s.text) + "\n  }";
        out += i + 1 < record.segments.size() ? ",\n" : "\n";
    }
    out += " ]\n}";
    return out;
}

SessionRecorder::SessionRecorder(std::string source_lang) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    record_.started = buf;
    record_.source_lang = std::move(source_lang);
}

void SessionRecorder::add(double start, double end, std::string text) {
    record_.segments.push_back({start, end, std::move(text)});
}

std::optional<std::filesystem::path> SessionRecorder::finish() {
    if (record_.segments.empty()) return std::nullopt;
    return record_.save();
}

std::vector<SessionRecord> list_sessions() {
    std::vector<SessionRecord> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(SESSIONS_DIR(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& p = it->path();
        std::error_code file_ec;
        if (p.filename().string().ends_with(".json") && it->is_regular_file(file_ec))
            files.push_back(p);
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.filename().string() > b.filename().string();
    });
    for (const auto& f : files)
        if (auto rec = read_session(f)) out.push_back(std::move(*rec));
    return out;
}

}  // namespace norvale
