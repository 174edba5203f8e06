#pragma once
// Recorded captioning runs: the timed source sentences of one run, kept as one
// JSON file per run in the sessions folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvale {

// One finished source sentence, in seconds on the run's timeline.
struct Segment {
    double start = 0.0;
    double end = 0.0;
    std::string text;

    bool operator==(const Segment&) const = default;
};

// A local date and time to the second, as read from a record's `started`.
struct StartedTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// `text` in the form YYYY-MM-DDTHH:MM:SS, a real calendar date and clock time;
// nothing otherwise.
std::optional<StartedTime> parse_started(const std::string& text);

struct SessionRecord {
    std::string started;  // local time, YYYY-MM-DDTHH:MM:SS
    std::string source_lang = "ko";
    std::vector<Segment> segments;
    std::optional<std::filesystem::path> path;  // none until saved or read

    // The end of the last segment in list order, 0.0 without segments.
    double duration_sec() const;
    // 0 without segments, else whole minutes rounded up, at least 1.
    int billable_minutes() const;

    // Writes the record to its file (a new record gets a name after `started`
    // that no other session file holds) and returns the path. Throws FileError
    // with the system's message when the folder or the file can't be written.
    std::filesystem::path save();
};

// The sessions folder: "sessions" in the data folder (data_dir()).
std::filesystem::path SESSIONS_DIR();

// The session file's exact text (LF line feeds).
std::string session_json_text(const SessionRecord& record);

// Records one run: created at start, fed with the run's sentences, finished once.
class SessionRecorder {
  public:
    explicit SessionRecorder(std::string source_lang);

    void add(double start, double end, std::string text);

    // Saves the record and returns its path when it holds a segment; else
    // writes nothing. Throws like SessionRecord::save.
    std::optional<std::filesystem::path> finish();

    const SessionRecord& record() const { return record_; }

  private:
    SessionRecord record_;
};

// Every readable session file, newest first (file names in descending order).
std::vector<SessionRecord> list_sessions();

}  // namespace norvale
