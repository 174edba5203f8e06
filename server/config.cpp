/*
 * Turns a JSON file and a few environment variables into a checked ServerConfig. load_config runs
 * the steps in a fixed order: parse_config fills the struct over its defaults, apply_environment
 * overrides the secrets, and validate judges the combined result. Problems surface as ConfigError,
 * so a caller has one type to catch. proxy_trust comes afterwards and relies on validate having
 * accepted the proxy entries.
 */
#include "server/config.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server/client_address.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;

// Copies one member into out if the document has it. A missing or null member leaves out
// untouched, which is how the defaults in ServerConfig survive.
template <class T>
void take(const json& doc, const char* name, T& out) {
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return;
    try {
        out = it->get<T>();
    } catch (const json::exception&) {
        // The library's exception is replaced by one that names the member but not its value, so a
        // secret of the wrong type doesn't end up in the message.
        throw ConfigError(std::string("configuration: \"") + name + "\" has the wrong type");
    }
}

// A variable set to the empty string counts as unset, so the environment can replace a value from
// the file but not blank it.
void take_env(const char* name, std::string& out) {
    if (const char* v = std::getenv(name); v && *v) out = v;
}

// Compares text and resolves nothing, so another spelling of the IPv6 loopback, such as
// "0:0:0:0:0:0:0:1", isn't recognized.
bool loopback(const std::string& address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

ServerConfig parse_config(const std::string& json_text) {
    // The third argument turns parse exceptions off: broken text gives a discarded value, which is
    // no object and so fails the next check. The fourth lets the file contain comments.
    const auto doc = json::parse(json_text, nullptr, false, true);
    if (!doc.is_object()) throw ConfigError("configuration: not a JSON object");
    ServerConfig c;
    // A new setting needs its name here and a take call below. Without the name, files using it
    // are rejected; without the call, its value is silently ignored.
    static const char* const known[] = {"listen_address",
                                        "port",
                                        "tls_cert_file",
                                        "tls_key_file",
                                        "trusted_proxies",
                                        "forwarded_header",
                                        "io_threads",
                                        "workers",
                                        "database_url",
                                        "deepgram_api_key",
                                        "openai_api_key",
                                        "firebase_project_id",
                                        "firebase_certs_url",
                                        "deepgram_url",
                                        "deepgram_project_id",
                                        "deepgram_model",
                                        "stt_key_lifetime_sec",
                                        "openai_url",
                                        "translate_model",
                                        "max_text_chars",
                                        "max_history",
                                        "max_history_chars",
                                        "free_allowance_sec",
                                        "paid_allowance_sec",
                                        "max_report_sec",
                                        "report_margin_sec",
                                        "rate_per_user_per_min",
                                        "rate_per_address_per_min",
                                        "stripe_api_url",
                                        "stripe_secret_key",
                                        "stripe_webhook_secrets",
                                        "stripe_price_id",
                                        "billing_return_url",
                                        "webhook_tolerance_sec",
                                        "subtitle_cents_per_language_minute",
                                        "max_subtitle_minutes",
                                        "latest_version",
                                        "download_page",
                                        "drain_timeout_sec",
                                        "instance"};
    // Refusing unknown names turns a typo such as "prot" into an error at startup, where otherwise
    // the default port would be used unnoticed.
    for (const auto& [name, value] : doc.items()) {
        bool ok = false;
        for (const char* k : known) ok = ok || name == k;
        if (!ok) throw ConfigError("configuration: unknown member \"" + name + "\"");
    }
    // From here on only types are checked. Ranges and combinations wait for validate, because the
    // environment may still supply a value the file lacks.
    take(doc, "listen_address", c.listen_address);
    take(doc, "port", c.port);
    take(doc, "tls_cert_file", c.tls_cert_file);
    take(doc, "tls_key_file", c.tls_key_file);
    take(doc, "trusted_proxies", c.trusted_proxies);
    take(doc, "forwarded_header", c.forwarded_header);
    take(doc, "io_threads", c.io_threads);
    take(doc, "workers", c.workers);
    take(doc, "database_url", c.database_url);
    take(doc, "deepgram_api_key", c.deepgram_api_key);
    take(doc, "openai_api_key", c.openai_api_key);
    take(doc, "firebase_project_id", c.firebase_project_id);
    take(doc, "firebase_certs_url", c.firebase_certs_url);
    take(doc, "deepgram_url", c.deepgram_url);
    take(doc, "deepgram_project_id", c.deepgram_project_id);
    take(doc, "deepgram_model", c.deepgram_model);
    take(doc, "stt_key_lifetime_sec", c.stt_key_lifetime_sec);
    take(doc, "openai_url", c.openai_url);
    take(doc, "translate_model", c.translate_model);
    take(doc, "max_text_chars", c.max_text_chars);
    take(doc, "max_history", c.max_history);
    take(doc, "max_history_chars", c.max_history_chars);
    take(doc, "free_allowance_sec", c.free_allowance_sec);
    take(doc, "paid_allowance_sec", c.paid_allowance_sec);
    take(doc, "max_report_sec", c.max_report_sec);
    take(doc, "report_margin_sec", c.report_margin_sec);
    take(doc, "rate_per_user_per_min", c.rate_per_user_per_min);
    take(doc, "rate_per_address_per_min", c.rate_per_address_per_min);
    take(doc, "stripe_api_url", c.stripe_api_url);
    take(doc, "stripe_secret_key", c.stripe_secret_key);
    take(doc, "stripe_webhook_secrets", c.stripe_webhook_secrets);
    take(doc, "stripe_price_id", c.stripe_price_id);
    take(doc, "billing_return_url", c.billing_return_url);
    take(doc, "webhook_tolerance_sec", c.webhook_tolerance_sec);
    take(doc, "subtitle_cents_per_language_minute", c.subtitle_cents_per_language_minute);
    take(doc, "max_subtitle_minutes", c.max_subtitle_minutes);
    take(doc, "latest_version", c.latest_version);
    take(doc, "download_page", c.download_page);
    // JSON has no duration type, so the value travels as a count of seconds. Starting from the
    // current default keeps 10 seconds when the member is absent.
    long long drain = c.drain_timeout.count();
    take(doc, "drain_timeout_sec", drain);
    c.drain_timeout = std::chrono::seconds(drain);
    take(doc, "instance", c.instance);
    return c;
}

void apply_environment(ServerConfig& c) {
    take_env("NORVALE_DATABASE_URL", c.database_url);
    take_env("DEEPGRAM_API_KEY", c.deepgram_api_key);
    take_env("OPENAI_API_KEY", c.openai_api_key);
    take_env("STRIPE_SECRET_KEY", c.stripe_secret_key);
    std::string secrets;
    take_env("STRIPE_WEBHOOK_SECRETS", secrets);
    // The variable replaces the file's whole list and doesn't add to it, so a secret dropped from
    // the variable stops counting even if the file still has it. "a,,b" gives a and b; spaces
    // around a comma stay part of the secret.
    if (!secrets.empty()) {
        c.stripe_webhook_secrets.clear();
        std::stringstream list(secrets);
        for (std::string s; std::getline(list, s, ',');)
            if (!s.empty()) c.stripe_webhook_secrets.push_back(s);
    }
}

ProxyTrust proxy_trust(const ServerConfig& c) {
    ProxyTrust t;
    // The result of add is ignored because validate has already tried each entry. On an
    // unvalidated config a malformed range would just be left out.
    for (const auto& p : c.trusted_proxies) t.trusted.add(p);
    // The match is exact, and anything else means X-Forwarded-For; validate admits just these two
    // spellings.
    t.header = c.forwarded_header == "Forwarded" ? ForwardedHeader::forwarded
                                                 : ForwardedHeader::x_forwarded_for;
    return t;
}

ServerConfig load_config(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("configuration: can't read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file gets this far and fails here, as text that is not a JSON object.
    auto c = parse_config(text.str());
    // Must come before validate: a database URL given only in the environment would otherwise be
    // reported as missing.
    apply_environment(c);
    validate(c);
    return c;
}

// Changes nothing and stops at the first problem, so the order of the checks decides which message
// is seen when several things are wrong.
void validate(const ServerConfig& c) {
    if (c.database_url.empty())
        throw ConfigError("configuration: no database URL (database_url or NORVALE_DATABASE_URL)");
    if (c.firebase_project_id.empty())
        throw ConfigError("configuration: \"firebase_project_id\" is missing");
    // True when exactly one of the two is set. After this check an empty certificate implies an
    // empty key, so the next one can look at the certificate alone.
    if (c.tls_cert_file.empty() != c.tls_key_file.empty())
        throw ConfigError("configuration: \"tls_cert_file\" and \"tls_key_file\" go together");
    if (c.tls_cert_file.empty() && !loopback(c.listen_address))
        throw ConfigError(
            "configuration: plain HTTP only on a loopback address; give "
            "\"tls_cert_file\" and \"tls_key_file\" to listen on " +
            c.listen_address);
    // Each entry is tried on a throwaway AddressRanges, so the check follows the same rules
    // proxy_trust will apply.
    for (const auto& p : c.trusted_proxies)
        if (AddressRanges r; !r.add(p))
            throw ConfigError("configuration: \"trusted_proxies\": \"" + p +
                              "\" is not an address or CIDR range");
    if (c.forwarded_header != "X-Forwarded-For" && c.forwarded_header != "Forwarded")
        throw ConfigError(
            "configuration: \"forwarded_header\" is \"X-Forwarded-For\" or \"Forwarded\"");
    if (c.io_threads < 1 || c.workers < 1)
        throw ConfigError("configuration: \"io_threads\" and \"workers\" must be at least 1");
    // Zero is allowed here, unlike in the thread and rate checks: it means an allowance of no time
    // at all.
    if (c.free_allowance_sec < 0 || c.paid_allowance_sec < 0)
        throw ConfigError("configuration: allowances can't be negative");
    if (c.max_report_sec < 1 || c.report_margin_sec < 0)
        throw ConfigError("configuration: \"max_report_sec\" must be at least 1");
    if (c.stt_key_lifetime_sec < 1)
        throw ConfigError("configuration: \"stt_key_lifetime_sec\" must be at least 1");
    // Zero is refused, so it can't be used to mean "no limit".
    if (c.rate_per_user_per_min < 1 || c.rate_per_address_per_min < 1)
        throw ConfigError("configuration: rate limits must be at least 1");
    // Each part that is set adds one. 0 leaves billing off and 4 turns it on, in agreement with
    // billing_configured. A lone STRIPE_SECRET_KEY gives 1 and is refused, so a half-configured
    // billing stops the load instead of quietly staying off.
    const int billing_parts = !c.stripe_secret_key.empty() + !c.stripe_webhook_secrets.empty() +
                              !c.stripe_price_id.empty() + !c.billing_return_url.empty();
    if (billing_parts != 0 && billing_parts != 4)
        throw ConfigError(
            "configuration: billing needs all of STRIPE_SECRET_KEY (or \"stripe_secret_key\"), "
            "STRIPE_WEBHOOK_SECRETS (or \"stripe_webhook_secrets\"), \"stripe_price_id\" and "
            "\"billing_return_url\"");
    if (c.subtitle_cents_per_language_minute < 1 || c.max_subtitle_minutes < 1)
        throw ConfigError(
            "configuration: \"subtitle_cents_per_language_minute\" and \"max_subtitle_minutes\" "
            "must be at least 1");
    if (c.webhook_tolerance_sec < 1)
        throw ConfigError("configuration: \"webhook_tolerance_sec\" must be at least 1");
    // Zero passes and means no waiting time for requests in flight.
    if (c.drain_timeout.count() < 0)
        throw ConfigError("configuration: \"drain_timeout_sec\" can't be negative");
}

}  // namespace norvale::server
