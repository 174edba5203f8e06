#pragma once
// A status line of a captioning run, as a value: the control panel chooses its
// text in the UI language when it shows it.

#include <QMetaType>

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace norvale {

// What each kind carries beside it is named after it.
enum class RunStatusKind {
    dev_mode,  // the providers are called directly with local keys
    mic_started,
    paused,  // silence disconnected the recognizer: minutes
    resumed,
    translate_failed,     // the caption language's: detail is its code, failure
    language_failed,      // an extra caption language's first failure of the run: detail is
                          // its code, failure; later ones of that language are not reported
    usage_report_failed,  // failure
    exhausted,            // the backend says the time is used up; the run stops
    stopped,
    connecting,
    connected,
    connect_refused,    // one model's handshake was refused: detail is the model, failure
    service_message,    // the recognizer's service reported an error: detail
    input_fell_back,    // the chosen input is missing, the default input is captured: detail is
                        // the missing one's name
    input_reconnected,  // the sound server came back and the capture with it
    // The network took the recognizer away; the run keeps capturing and
    // reconnects. Not a log line of its own: the outage is logged once it ends.
    reconnecting,
    // Streaming again after an outage: outage (its length, the audio replayed
    // and the audio lost beyond the buffer).
    reconnected,
    // The replay after an outage is done: captions are live again. No log line.
    caught_up,
};

// One outage of the recognizer's connection, in seconds.
struct Outage {
    double offline_sec = 0.0;
    double replayed_sec = 0.0;
    double lost_sec = 0.0;
};

struct RunStatus {
    RunStatus(RunStatusKind kind = RunStatusKind::stopped, double minutes = 0.0,
              std::string detail = {}, std::exception_ptr failure = nullptr)
        : kind(kind), minutes(minutes), detail(std::move(detail)), failure(std::move(failure)) {}

    RunStatusKind kind;
    double minutes;              // paused: the silence pause
    std::string detail;          // see the kinds
    std::exception_ptr failure;  // see the kinds
    Outage outage;               // see the kinds
};

using StatusCallback = std::function<void(const RunStatus&)>;

}  // namespace norvale

Q_DECLARE_METATYPE(norvale::RunStatus)
