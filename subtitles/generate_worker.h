#pragma once
// The paid subtitle job: checkout in the browser, a bounded wait for the
// payment, then the source SRT file and one translated SRT file per language.

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/auth.h"
#include "app/glossary.h"
#include "subtitles/sessions.h"

namespace norvale {

inline constexpr int BATCH = 40;              // caption lines per translation request
inline constexpr double PRICE_PER_MIN = 0.5;  // dollars per minute and target language

// The job's periods. Tests shorten them; the program keeps the defaults.
struct GenerateTiming {
    std::chrono::milliseconds poll{3000};         // between payment polls
    std::chrono::milliseconds pay_bound{900000};  // longest wait for the payment
};

// Whole minutes to buy: the last segment's end in whole seconds, rounded up to
// minutes, at least 1.
int minutes_to_buy(const std::vector<Segment>& segments);

// The output-file stamp of sessions[index]: its start as YYYYMMDD-HHMM. When
// other sessions started in the same minute, only the earliest keeps that
// stamp; the others get YYYYMMDD-HHMMSS (with _2, _3, ... for the same second),
// so no session's files replace another's. Nothing when `started` is no date-time.
std::optional<std::string> output_stamp(const std::vector<SessionRecord>& sessions, size_t index);

// "Norvale-<stamp>-<code>.<extension>"; characters of the code that have no
// place in a file name are replaced by "_".
std::string output_file_name(const std::string& stamp, const std::string& code,
                             const std::string& extension = "srt");

// The files a job writes beside each other: SRT and WebVTT for every language,
// the plain-text transcript for the source language only.
struct SubtitleFormats {
    bool srt = true;
    bool vtt = false;
    bool txt = false;

    bool any() const { return srt || vtt || txt; }
    // As kept in the settings: the chosen extensions joined by commas ("srt,vtt").
    std::string text() const;
    // Unknown names are ignored; a text naming none gives the default (SRT).
    static SubtitleFormats from_text(std::string_view text);
    bool operator==(const SubtitleFormats&) const = default;
};

class GenerateWorker : public QObject {
    Q_OBJECT
  public:
    GenerateWorker(User user, std::vector<Segment> segments, std::string source_lang,
                   std::vector<std::string> languages, std::filesystem::path folder,
                   std::string stamp, GenerateTiming timing = {}, QObject* parent = nullptr);
    // The files to write (SRT only unless set); set before start().
    void set_formats(SubtitleFormats formats);
    // The user's glossary: each batch carries the entries that occur in its
    // lines. Set before start().
    void set_glossary(Glossary glossary);
    ~GenerateWorker() override;

    // Runs the job on a thread "subtitle-generate" of the task runner; returns at once.
    // Call once, on the GUI thread.
    void start();
    // From start() until the job's thread has ended.
    bool isRunning() const;

    // Asks the job to end silently at its next check (before a payment poll,
    // after the payment wait, before a translation batch).
    void request_stop();
    bool stop_requested() const;

  signals:
    // During checkout and the payment wait: done 0, total 1.
    void progress(int done, int total, const QString& message);
    // Full paths: the source language's files first, then each language's in
    // order; per language SRT, WebVTT, then the transcript, as chosen.
    void done(const QStringList& files);
    void failed(const QString& message);

  private:
    struct Job;
    std::shared_ptr<Job> job_;  // shared with the job's thread, which may outlive this object
};

}  // namespace norvale
