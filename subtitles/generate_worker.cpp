#include "subtitles/generate_worker.h"

#include <pthread.h>

#include <QPointer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "account/api.h"
#include "account/failure_text.h"
#include "app/browser.h"
#include "app/config.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "net/https.h"
#include "subtitles/srt.h"

namespace norvale {
namespace {

constexpr auto TRANSLATE_TIMEOUT = std::chrono::seconds(180);

// An answer that lacks what the job needs.
class AnswerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A failure whose text is finished as it stands.
class ShownError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The job ended silently on request.
struct Stopped {};

const nlohmann::json& member(const nlohmann::json& answer, const char* name) {
    const auto it = answer.find(name);
    if (it == answer.end() || it->is_null())
        throw AnswerError(std::string("the answer has no \"") + name + "\"");
    return *it;
}

std::string id_text(const nlohmann::json& id) {
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// A failure as the dialog shows it: the backend's messages as they are, other
// failures with their kind in front.
QString shown_failure(std::exception_ptr failure) {
    const auto kind_and = [](const char* kind, const std::exception& e) {
        return QString::fromUtf8(kind) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    };
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& e) {
        return QString::fromStdString(norvale::failure_text(e));
    } catch (const ShownError& e) {
        return QString::fromUtf8(e.what());
    } catch (const AuthError& e) {
        return QStringLiteral("AuthError: ") + QString::fromStdString(norvale::failure_text(e));
    } catch (const FileError& e) {
        return kind_and("FileError", e);
    } catch (const AnswerError& e) {
        return kind_and("AnswerError", e);
    } catch (const nlohmann::json::exception& e) {
        return kind_and("JSONError", e);
    } catch (const std::exception& e) {
        return kind_and("Error", e);
    } catch (...) {
        return QStringLiteral("Error: unknown failure");
    }
}

}  // namespace

struct GenerateWorker::Job {
    User user;
    std::vector<Segment> segments;
    std::string source_lang;
    std::vector<std::string> languages;
    std::filesystem::path folder;
    std::string stamp;
    SubtitleFormats formats;
    Glossary glossary;
    GenerateTiming timing;
    QPointer<GenerateWorker> target;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    // Ends the job's requests on a stop; wakes its wait between payment polls.
    std::shared_ptr<net::RequestCancel> cancel = std::make_shared<net::RequestCancel>();
    std::mutex wait_mutex;
    std::condition_variable wake;

    void request_stop() {
        {
            std::lock_guard lock(wait_mutex);
            stop = true;
        }
        wake.notify_all();
        cancel->cancel();
    }

    void run();
    void check_stop() const {
        if (stop) throw Stopped{};
    }
    void progress(int done, int total, const std::string& message) const {
        safe_emit(target, &GenerateWorker::progress, done, total, QString::fromStdString(message));
    }
    nlohmann::json checkout(ApiClient& api) const;
    void wait_for_payment(ApiClient& api, const std::string& job_id);
    std::vector<std::string> translate(ApiClient& api, const nlohmann::json& job_id,
                                       const std::string& lang, int& done, int total) const;
    QString write(const std::string& code, const std::string& extension,
                  const std::string& text) const;
    // The chosen files of one language; `texts` replaces the segments' own texts.
    QStringList write_language(const std::string& code,
                               const std::vector<std::string>* texts) const;
};

int minutes_to_buy(const std::vector<Segment>& segments) {
    if (segments.empty()) return 1;
    const double whole_sec = std::trunc(segments.back().end);
    const double minutes = std::ceil(whole_sec / 60.0);
    return minutes >= 1.0 ? static_cast<int>(std::min(minutes, 1e9)) : 1;
}

std::optional<std::string> output_stamp(const std::vector<SessionRecord>& sessions, size_t index) {
    const auto when = parse_started(sessions.at(index).started);
    if (!when) return std::nullopt;
    char minute[48], second[64];
    std::snprintf(minute, sizeof minute, "%04d%02d%02d-%02d%02d", when->year, when->month,
                  when->day, when->hour, when->minute);
    std::snprintf(second, sizeof second, "%s%02d", minute, when->second);

    // Order within a minute: start time, then file name (unique in the folder).
    const auto key = [&](size_t i) {
        return std::make_pair(sessions[i].started,
                              sessions[i].path ? sessions[i].path->filename().string() : "");
    };
    bool earliest = true;
    int rank_in_second = 1;
    for (size_t i = 0; i < sessions.size(); ++i) {
        if (i == index || sessions[i].started.compare(0, 16, sessions[index].started, 0, 16) != 0 ||
            !parse_started(sessions[i].started))
            continue;
        if (key(i) < key(index)) {
            earliest = false;
            if (sessions[i].started == sessions[index].started) ++rank_in_second;
        }
    }
    if (earliest) return std::string(minute);
    if (rank_in_second == 1) return std::string(second);
    return std::string(second) + "_" + std::to_string(rank_in_second);
}

std::string SubtitleFormats::text() const {
    const std::pair<bool, const char*> all[] = {{srt, "srt"}, {vtt, "vtt"}, {txt, "txt"}};
    std::string out;
    for (const auto& [on, name] : all) {
        if (!on) continue;
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

SubtitleFormats SubtitleFormats::from_text(std::string_view text) {
    SubtitleFormats f{false, false, false};
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto name = text.substr(0, comma);
        f.srt = f.srt || name == "srt";
        f.vtt = f.vtt || name == "vtt";
        f.txt = f.txt || name == "txt";
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return f.any() ? f : SubtitleFormats{};
}

std::string output_file_name(const std::string& stamp, const std::string& code,
                             const std::string& extension) {
    std::string safe = code.empty() ? "_" : code;
    for (char& c : safe) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    return "Norvale-" + stamp + "-" + safe + "." + extension;
}

GenerateWorker::GenerateWorker(User user, std::vector<Segment> segments, std::string source_lang,
                               std::vector<std::string> languages, std::filesystem::path folder,
                               std::string stamp, GenerateTiming timing, QObject* parent)
    : QObject(parent), job_(std::make_shared<Job>()) {
    job_->timing = timing;
    job_->user = std::move(user);
    job_->segments = std::move(segments);
    job_->source_lang = std::move(source_lang);
    job_->languages = std::move(languages);
    job_->folder = std::move(folder);
    job_->stamp = std::move(stamp);
    job_->target = this;
}

// A job nobody can see any more ends at its next check; the runner joins it.
GenerateWorker::~GenerateWorker() {
    job_->request_stop();
}

void GenerateWorker::set_formats(SubtitleFormats formats) {
    job_->formats = formats;
}

void GenerateWorker::set_glossary(Glossary glossary) {
    job_->glossary = std::move(glossary);
}

void GenerateWorker::start() {
    job_->running = true;
    task_runner().start("subtitle-generate", [job = job_] {
        {
            net::RequestCancelScope scope(job->cancel);
            job->run();
        }
        job->running = false;
    });
}

bool GenerateWorker::isRunning() const {
    return job_->running;
}

void GenerateWorker::request_stop() {
    job_->request_stop();
}

bool GenerateWorker::stop_requested() const {
    return job_->stop;
}

void GenerateWorker::Job::run() {
    try {
        ApiClient api(user);
        progress(0, 1, t("sub.st.checkout"));
        const auto answer = checkout(api);
        const auto job_id = member(answer, "jobId");
        open_in_browser(member(answer, "url").get<std::string>());
        wait_for_payment(api, id_text(job_id));
        check_stop();
        progress(0, 1, t("sub.st.paid"));

        QStringList files = write_language(source_lang, nullptr);
        const int total = static_cast<int>(languages.size() * segments.size());
        int done = 0;
        for (const auto& lang : languages) {
            const auto texts = translate(api, job_id, lang, done, total);
            files << write_language(lang, &texts);
        }
        safe_emit(target, &GenerateWorker::done, files);
    } catch (const Stopped&) {
        // ends silently; files written so far stay
    } catch (...) {
        // A stop cancels the request in flight: that ends silently too.
        if (stop) return;
        safe_emit(target, &GenerateWorker::failed, shown_failure(std::current_exception()));
    }
}

nlohmann::json GenerateWorker::Job::checkout(ApiClient& api) const {
    nlohmann::json body{{"minutes", minutes_to_buy(segments)}, {"languages", languages}};
    return api.call("POST", "/api/subtitle-checkout", body);
}

void GenerateWorker::Job::wait_for_payment(ApiClient& api, const std::string& job_id) {
    const auto path = "/api/subtitle-job?id=" + net::percent_encode(job_id);
    const auto since = std::chrono::steady_clock::now();
    while (!stop) {
        const auto answer = api.call("GET", path);
        const auto paid = answer.find("paid");
        if (paid != answer.end() && paid->is_boolean() && paid->get<bool>()) return;
        const auto waited = std::chrono::steady_clock::now() - since;
        if (waited > timing.pay_bound) throw ShownError(t("sub.err.timeout"));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        progress(0, 1, t("sub.st.waitpay", {{"s", static_cast<long long>(seconds)}}));
        std::unique_lock lock(wait_mutex);
        wake.wait_for(lock, timing.poll, [this] { return stop.load(); });
    }
}

std::vector<std::string> GenerateWorker::Job::translate(ApiClient& api,
                                                        const nlohmann::json& job_id,
                                                        const std::string& lang, int& done,
                                                        int total) const {
    std::vector<std::string> texts;
    texts.reserve(segments.size());
    for (size_t first = 0; first < segments.size(); first += BATCH) {
        check_stop();
        const size_t last = std::min(segments.size(), first + BATCH);
        nlohmann::json lines = nlohmann::json::object();
        std::vector<std::string> batch;
        for (size_t i = first; i < last; ++i) {
            lines[std::to_string(i + 1)] = segments[i].text;
            batch.push_back(segments[i].text);
        }
        nlohmann::json body{
            {"jobId", job_id}, {"lang", lang}, {"source", source_lang}, {"lines", lines}};
        if (const auto rules = glossary.rules_for(batch, lang); !rules.empty())
            body["glossary"] = rules_json(rules);
        const auto answer = api.call("POST", "/api/subtitle-translate", body, TRANSLATE_TIMEOUT);
        const auto& got = member(answer, "lines");
        if (!got.is_object()) throw AnswerError("the answer's \"lines\" is no object");
        for (size_t i = first; i < last; ++i) {
            const auto it = got.find(std::to_string(i + 1));
            // A missing (or non-text) line keeps the source text; an empty one stays empty.
            texts.push_back(it != got.end() && it->is_string() ? it->get<std::string>()
                                                               : segments[i].text);
        }
        done += static_cast<int>(last - first);
        progress(
            done, total,
            t("sub.st.lang", {{"lang", language_name(lang)}, {"done", done}, {"total", total}}));
    }
    return texts;
}

QString GenerateWorker::Job::write(const std::string& code, const std::string& extension,
                                   const std::string& text) const {
    const auto path = folder / output_file_name(stamp, code, extension);
    write_file_atomic(path, to_platform_newlines(text));
    return QString::fromStdString(path.string());
}

QStringList GenerateWorker::Job::write_language(const std::string& code,
                                                const std::vector<std::string>* texts) const {
    QStringList files;
    if (formats.srt)
        files << write(code, "srt", texts ? to_srt(segments, *texts) : to_srt(segments));
    if (formats.vtt)
        files << write(code, "vtt", texts ? to_vtt(segments, *texts) : to_vtt(segments));
    if (formats.txt && !texts) files << write(code, "txt", to_transcript(segments));
    return files;
}

}  // namespace norvale
