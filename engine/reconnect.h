#pragma once
// What a live run does when the network fails it: which failures are the
// network's (reconnect, retry) and which are a service's refusal (the run
// ends), and the waits between attempts.

#include <chrono>
#include <exception>
#include <random>

namespace norvale {

enum class FailureCourse {
    retry,        // the network, or a service that is briefly away: try again
    refresh_key,  // the recognizer refused its key: once with a fresh one, then refused
    refused,      // a permanent refusal: the run ends with its text
};

// A failure of a recognizer connection, of the key fetch before it or of a
// backend call during the run. Resets, end of stream, time-outs, connect, TLS
// and DNS failures, closes 1001/1006/1011-1014, answers 5xx and 429 and an
// unreachable identity service are retried; a refused key (401, 403) asks for
// a fresh one; everything else (400, 1008, used-up time, a refused sign-in, a
// certificate that fails the check, a message that can't be read) is refused.
FailureCourse failure_course(const std::exception_ptr& failure);

// Whether the service itself answered the failure (a 5xx or 429 handshake, an
// error close): then it is busy, and the waits grow longer than when the
// network reached nobody.
bool service_answered(const std::exception_ptr& failure);

// Waits between attempts: the first at once, then 250 ms doubling up to 1 s
// while the network reaches nobody (so that a network back is used within a
// second), or up to 4 s while the service answers that it is busy; each
// within ±20 % so that many clients do not come back in step.
class Backoff {
  public:
    std::chrono::milliseconds next(bool service_busy = true);
    void reset() { attempt_ = 0; }
    int attempts() const { return attempt_; }

  private:
    int attempt_ = 0;
    std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace norvale
