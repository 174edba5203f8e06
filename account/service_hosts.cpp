#include "account/service_hosts.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "account/api.h"
#include "app/i18n.h"
#include "net/endpoints.h"

namespace norvale {
namespace {

std::string host_of(std::string_view address) {
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos)
        address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find_first_of("/?#"));
    if (const auto at = address.rfind('@'); at != std::string_view::npos)
        address.remove_prefix(at + 1);
    if (address.starts_with('[')) {  // [v6]:port
        const auto close = address.find(']');
        return std::string(
            address.substr(1, close == std::string_view::npos ? address.size() - 1 : close - 1));
    }
    // One colon: host:port; more: a bare IPv6 address.
    if (address.find(':') == address.rfind(':')) address = address.substr(0, address.find(':'));
    std::string host(address);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    const std::string host = host_of(address);
    const bool dotted_digits = host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "::1" || (dotted_digits && host.starts_with("127."));
}

std::vector<Service> services_on_loopback() {
    const std::pair<Service, std::string> configured[] = {
        {Service::identity, env("FIREBASE_AUTH_EMULATOR_HOST")},
        {Service::backend, SERVER_URL()},
        {Service::google_signin, env("GOOGLE_OAUTH_BASE_URL")},
        {Service::deepgram, net::deepgram_url()},
        {Service::openai_realtime, net::openai_realtime_url()},
        {Service::openai_chat, net::openai_chat_url()},
    };
    std::vector<Service> out;
    for (const auto& [service, address] : configured)
        if (!address.empty() && is_loopback_address(address)) out.push_back(service);
    return out;
}

std::optional<std::string> take_standin_notice() {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return std::nullopt;
    const auto services = services_on_loopback();
    if (services.empty()) return std::nullopt;
    std::string names;
    for (Service s : services) {
        if (!names.empty()) names += ", ";
        switch (s) {
            case Service::identity:
                names += t("svc.identity");
                break;
            case Service::backend:
                names += t("svc.backend");
                break;
            case Service::google_signin:
                names += t("svc.google");
                break;
            case Service::deepgram:
                names += "Deepgram";
                break;
            case Service::openai_realtime:
                names += "OpenAI Realtime";
                break;
            case Service::openai_chat:
                names += "OpenAI Chat Completions";
                break;
        }
    }
    return t("log.standins", {{"s", names}});
}

}  // namespace norvale
