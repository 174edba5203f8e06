#include "engine/reconnect.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "account/api.h"
#include "account/auth.h"
#include "engine/stt.h"
#include "net/https.h"
#include "net/websocket.h"

namespace norvale {

namespace {

bool transient_status(int status) {
    return status >= 500 || status == 429;
}

// A backend answer without an error code of its own carries its status.
bool transient_code(const std::string& code) {
    int status = 0;
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    return ec == std::errc() && end == code.data() + code.size() && transient_status(status);
}

bool transient_close(int code) {
    switch (code) {
        case 1001:  // going away
        case 1006:  // dropped without a close frame
        case 1011:  // internal error (Deepgram's NET-0001 among them)
        case 1012:  // service restart
        case 1013:  // try again later
        case 1014:  // bad gateway
            return true;
        default:
            return false;
    }
}

}  // namespace

FailureCourse failure_course(const std::exception_ptr& failure) {
    using C = FailureCourse;
    try {
        std::rethrow_exception(failure);
    } catch (const net::HandshakeRejected& e) {
        if (e.status == 401 || e.status == 403) return C::refresh_key;
        return transient_status(e.status) ? C::retry : C::refused;
    } catch (const net::ConnectionClosed& e) {
        return transient_close(e.code) ? C::retry : C::refused;
    } catch (const net::WebSocketError& e) {
        return e.certificate_refused ? C::refused : C::retry;
    } catch (const SttError& e) {
        return e.kind == SttFailure::closed && transient_close(e.close_code) ? C::retry
                                                                             : C::refused;
    } catch (const ApiError& e) {
        if (e.certificate_refused()) return C::refused;
        if (e.kind() == ApiFailure::connection) return C::retry;
        return e.kind() == ApiFailure::service && transient_code(e.code()) ? C::retry : C::refused;
    } catch (const AuthError& e) {
        return e.kind() == AuthFailure::network && !e.certificate_refused() ? C::retry : C::refused;
    } catch (const net::HttpError& e) {
        return e.certificate_refused() ? C::refused : C::retry;
    } catch (...) {
        return C::refused;
    }
}

bool service_answered(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const net::HandshakeRejected&) {
        return true;
    } catch (const net::ConnectionClosed& e) {
        return e.code != net::ConnectionClosed::ABNORMAL;
    } catch (const SttError& e) {
        return e.kind == SttFailure::closed && e.close_code != net::ConnectionClosed::ABNORMAL;
    } catch (const ApiError& e) {
        return e.kind() == ApiFailure::service;
    } catch (...) {
        return false;
    }
}

std::chrono::milliseconds Backoff::next(bool service_busy) {
    const int n = attempt_++;
    if (n == 0) return std::chrono::milliseconds(0);
    const long cap = service_busy ? 4000L : 1000L;
    const long base = std::min(cap, 250L << std::min(n - 1, 4));
    std::uniform_int_distribution<long> spread(base * 8 / 10, base * 12 / 10);
    return std::chrono::milliseconds(spread(jitter_));
}

}  // namespace norvale
