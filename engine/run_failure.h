#pragma once
// Why a captioning run failed, as a value the control panel decides on and
// chooses its text from.

#include <QMetaType>

#include <exception>
#include <stdexcept>
#include <string>

namespace norvale {

enum class RunFailureKind {
    needs_login,         // server mode without a signed-in user
    quota_exhausted,     // the backend refused the key: the user's time is used up
    sign_in_refused,     // the sign-in could not be renewed
    backend,             // any other refusal or fault of the backend
    certificate,         // a peer's certificate failed the check (TLS interception)
    network,             // no answer, or a connection that broke
    recognizer_refused,  // the recognizer refused the handshake for every model
    recognizer_closed,   // the recognizer ended the connection with an error
    recognizer,          // a missing provider key, a message that can't be read
    microphone,
    other,
};

// A run refused before it began, for a reason that is a kind of its own.
class RunError : public std::runtime_error {
  public:
    RunError(RunFailureKind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
    RunFailureKind kind;
};

struct RunFailure {
    RunFailureKind kind = RunFailureKind::other;
    std::exception_ptr cause;  // what was thrown
    // Where it arose, innermost first ("  at ..." lines), then the cause's type
    // and diagnostic message.
    std::string trace;
};

RunFailureKind run_failure_kind(const std::exception_ptr& cause);

}  // namespace norvale

Q_DECLARE_METATYPE(norvale::RunFailure)
