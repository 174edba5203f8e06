#include "account/failure_text.h"

#include "app/i18n.h"

namespace norvale {
namespace {

std::string code_text(const std::map<std::string_view, std::string_view>& table,
                      const std::string& code, std::string_view other_key) {
    if (const auto it = table.find(code); it != table.end()) return std::string(it->second);
    return t(other_key, {{"code", code}});
}

}  // namespace

std::string failure_text(const AuthError& failure) {
    const std::string& code = failure.code();
    switch (failure.kind()) {
        case AuthFailure::service:
            return code_text(ERROR_MESSAGES(), code, "auth.err.code");
        case AuthFailure::incomplete_answer:
            return t("auth.err.code", {{"code", code}});
        case AuthFailure::network:
            return t("auth.err.network", {{"e", code}});
        case AuthFailure::not_configured:
            return t("auth.err.config");
        case AuthFailure::no_random:
            return t("auth.err.random");
        case AuthFailure::google_not_configured:
            return t("google.err.config");
        case AuthFailure::google_refused:
            return t("google.err.refused", {{"e", code}});
        case AuthFailure::google_exchange:
            return t("google.err.exchange", {{"e", code}});
        case AuthFailure::google_timeout:
            return t("google.err.timeout");
        case AuthFailure::cancelled:
            return t("google.err.cancelled");
    }
    return failure.what();
}

std::string failure_text(const ApiError& failure) {
    const std::string& code = failure.code();
    switch (failure.kind()) {
        case ApiFailure::service:
            return code_text(API_ERROR_MESSAGES(), code, "api.err.code");
        case ApiFailure::connection:
            return t("api.err.connection", {{"e", code}});
        case ApiFailure::not_configured:
            return t("api.err.config");
        case ApiFailure::insecure_url:
            return t("api.insecure_url", {{"url", code}});
        case ApiFailure::missing_url:
            return t("api.err.nourl");
        case ApiFailure::missing_key:
            return t("api.err.nokey");
    }
    return failure.what();
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AuthError& e) {
        return failure_text(e);
    } catch (const ApiError& e) {
        return failure_text(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace norvale
