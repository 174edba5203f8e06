#include "ui/run_texts.h"

#include <cmath>

#include "account/failure_text.h"
#include "app/i18n.h"
#include "app/languages.h"
#include "engine/stt.h"

namespace norvale {

namespace {

double tenths(double sec) {
    return std::round(sec * 10.0) / 10.0;
}

}  // namespace

std::string run_status_text(const RunStatus& status) {
    using K = RunStatusKind;
    switch (status.kind) {
        case K::dev_mode:
            return t("st.devmode");
        case K::mic_started:
            return t("st.micstart");
        case K::paused:
            return t("st.paused", {{"n", status.minutes}});
        case K::resumed:
            return t("st.resumed");
        case K::translate_failed:
            return t("st.trerr", {{"e", failure_text(status.failure)}});
        case K::language_failed:
            return t("st.langerr",
                     {{"lang", language_name(status.detail)}, {"e", failure_text(status.failure)}});
        case K::usage_report_failed:
            return t("st.hberr", {{"e", failure_text(status.failure)}});
        case K::exhausted:
            return t("st.exhausted");
        case K::stopped:
            return t("st.stopped");
        case K::connecting:
            return t("st.connecting");
        case K::connected:
            return t("st.connected");
        case K::connect_refused:
            return t("st.connfail", {{"m", status.detail}, {"e", failure_text(status.failure)}});
        case K::service_message:
            return t("st.sttmsg", {{"m", status.detail}});
        case K::reconnecting:
            return t("st.reconnecting");
        case K::reconnected: {
            const Outage& o = status.outage;
            if (o.lost_sec > 0)
                return t("st.reconnected.lost", {{"s", tenths(o.offline_sec)},
                                                 {"r", tenths(o.replayed_sec)},
                                                 {"l", tenths(o.lost_sec)}});
            return t("st.reconnected",
                     {{"s", tenths(o.offline_sec)}, {"r", tenths(o.replayed_sec)}});
        }
        case K::caught_up:
            return t("st.caughtup");
        case K::input_fell_back:
            return t("st.micfallback", {{"name", status.detail}});
        case K::input_reconnected:
            return t("st.micreconnected");
    }
    return {};
}

std::string run_failure_text(const RunFailure& failure) {
    if (failure.kind == RunFailureKind::needs_login) return t("err.needlogin");
    try {
        std::rethrow_exception(failure.cause);
    } catch (const SttError& e) {
        if (e.kind == SttFailure::missing_key)
            return t(e.provider == "openai" ? "stt.err.nokey.openai" : "stt.err.nokey.deepgram");
    } catch (...) {
    }
    return failure_text(failure.cause);
}

}  // namespace norvale
