#include "account/service_hosts.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "account/api.h"
#include "app/i18n.h"
#include "net/endpoints.h"
#include "net/https.h"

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

std::vector<std::pair<Service, std::string>> configured_addresses() {
    return {
        {Service::identity, env("FIREBASE_AUTH_EMULATOR_HOST")},
        {Service::backend, SERVER_URL()},
        {Service::google_signin, env("GOOGLE_OAUTH_BASE_URL")},
        {Service::deepgram, net::deepgram_url()},
        {Service::openai_realtime, net::openai_realtime_url()},
        {Service::openai_chat, net::openai_chat_url()},
    };
}

// Where a service is asked: a URL that answers a plain GET. The backend's
// version route is one the app calls anyway.
std::string probe_url(Service service, std::string address) {
    while (address.ends_with('/')) address.pop_back();
    if (service == Service::identity) return "http://" + address + "/";
    if (service == Service::backend) return address + "/api/version";
    if (address.starts_with("wss://")) return "https://" + address.substr(6);
    if (address.starts_with("ws://")) return "http://" + address.substr(5);
    return address;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    const std::string host = host_of(address);
    const bool dotted_digits = host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "::1" || (dotted_digits && host.starts_with("127."));
}

std::vector<Service> services_on_loopback() {
    std::vector<Service> out;
    for (const auto& [service, address] : configured_addresses())
        if (!address.empty() && is_loopback_address(address)) out.push_back(service);
    return out;
}

bool answers_as_standin(const std::string& url) {
    try {
        const auto answer = net::get(url, {}, {}, std::chrono::seconds(2));
        const auto server = answer.headers.find("server");
        return server != answer.headers.end() && server->second == net::STANDIN_SERVER;
    } catch (const net::HttpError&) {
        return false;
    }
}

std::vector<Service> standin_services() {
    std::map<std::string, bool> asked;
    std::vector<Service> out;
    for (const auto& [service, address] : configured_addresses()) {
        if (address.empty() || !is_loopback_address(address)) continue;
        const auto url = probe_url(service, address);
        auto it = asked.find(url);
        if (it == asked.end()) it = asked.emplace(url, answers_as_standin(url)).first;
        if (it->second) out.push_back(service);
    }
    return out;
}

std::optional<std::string> take_standin_notice() {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return std::nullopt;
    const auto services = standin_services();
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
