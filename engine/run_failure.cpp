#include "engine/run_failure.h"

#include "account/api.h"
#include "account/auth.h"
#include "engine/audio.h"
#include "engine/stt.h"
#include "net/websocket.h"

namespace norvale {

RunFailureKind run_failure_kind(const std::exception_ptr& cause) {
    using K = RunFailureKind;
    try {
        std::rethrow_exception(cause);
    } catch (const RunError& e) {
        return e.kind;
    } catch (const ApiError& e) {
        if (e.certificate_refused()) return K::certificate;
        if (e.is("quota_exceeded")) return K::quota_exhausted;
        return e.kind() == ApiFailure::connection ? K::network : K::backend;
    } catch (const AuthError& e) {
        if (e.certificate_refused()) return K::certificate;
        return e.kind() == AuthFailure::network ? K::network : K::sign_in_refused;
    } catch (const net::HandshakeRejected&) {
        return K::recognizer_refused;
    } catch (const net::WebSocketError& e) {
        return e.certificate_refused ? K::certificate : K::network;
    } catch (const net::HttpError& e) {
        return e.certificate_refused() ? K::certificate : K::network;
    } catch (const SttError& e) {
        return e.kind == SttFailure::closed ? K::recognizer_closed : K::recognizer;
    } catch (const AudioError&) {
        return K::microphone;
    } catch (...) {
        return K::other;
    }
}

}  // namespace norvale
