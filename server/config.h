#pragma once
// norvale-server's configuration: one JSON file, secrets from the environment.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvale::server {

// A configuration that can't be used; the message names the member.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServerConfig {
    // Listening. Without a certificate the server speaks plain HTTP, allowed
    // only on a loopback address (behind a reverse proxy that ends TLS).
    std::string listen_address = "127.0.0.1";
    std::uint16_t port = 8080;
    std::string tls_cert_file;
    std::string tls_key_file;
    // Reverse proxies whose forwarded header names the client (addresses or
    // CIDR ranges); none by default. `forwarded_header`: "X-Forwarded-For" or
    // "Forwarded", the one the proxies set (the other is ignored, since a
    // client could send it through untouched).
    std::vector<std::string> trusted_proxies;
    std::string forwarded_header = "X-Forwarded-For";
    int io_threads = 2;  // HTTP parsing and writing
    int workers = 16;    // database and provider calls; also the database connections

    // Secrets: NORVALE_DATABASE_URL, DEEPGRAM_API_KEY and OPENAI_API_KEY win
    // over the file.
    std::string database_url;
    std::string deepgram_api_key;
    std::string openai_api_key;

    // Identity: the project's ID tokens (audience and issuer).
    std::string firebase_project_id;
    std::string firebase_certs_url =
        "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";

    // Recognizer keys.
    std::string deepgram_url = "https://api.deepgram.com";
    std::string deepgram_project_id;
    std::string deepgram_model = "nova-3";
    int stt_key_lifetime_sec = 3600;

    // Translation.
    std::string openai_url = "https://api.openai.com";
    std::string translate_model = "gpt-4.1-nano";
    std::size_t max_text_chars = 2000;  // code points of `text`
    std::size_t max_history = 10;       // pairs
    std::size_t max_history_chars = 4000;

    // Captioning time.
    long long free_allowance_sec = 4 * 3600;
    long long paid_allowance_sec = 6 * 3600;  // per billing period (a month)
    long long max_report_sec = 600;           // one usage report at most
    long long report_margin_sec = 15;         // beyond the time since the previous report

    // Rate limits: requests a minute, counted for all instances together.
    int rate_per_user_per_min = 600;
    int rate_per_address_per_min = 3000;

    // Billing through Stripe. The secrets STRIPE_SECRET_KEY and
    // STRIPE_WEBHOOK_SECRETS (comma-separated: during a rotation the old and the
    // new endpoint secret) win over the file. Without them the billing
    // endpoints answer billing_not_configured.
    std::string stripe_api_url = "https://api.stripe.com";
    std::string stripe_secret_key;
    std::vector<std::string> stripe_webhook_secrets;
    std::string stripe_price_id;      // the monthly plan's recurring price
    std::string billing_return_url;   // where checkout and portal pages lead back
    int webhook_tolerance_sec = 300;  // a signature's timestamp may be this far off
    long long subtitle_cents_per_language_minute = 50;  // the app shows $0.5
    long long max_subtitle_minutes = 24 * 60;
    bool billing_configured() const {
        return !stripe_secret_key.empty() && !stripe_webhook_secrets.empty() &&
               !stripe_price_id.empty() && !billing_return_url.empty();
    }

    // What /api/version announces.
    std::string latest_version = "1.0.0";
    std::string download_page;

    std::chrono::seconds drain_timeout{10};  // SIGTERM: in-flight requests get this long
    std::string instance;  // names this instance in usage rows; host:pid when empty
};

struct ProxyTrust;
// The proxies as the HTTP front uses them (validated config).
ProxyTrust proxy_trust(const ServerConfig& config);

// Reads the file and applies the environment. Throws ConfigError.
ServerConfig load_config(const std::string& path);
// Parses the file's text (no environment). Throws ConfigError.
ServerConfig parse_config(const std::string& json_text);
// Takes the secrets from the environment where set.
void apply_environment(ServerConfig& config);
// Throws ConfigError naming the first problem (missing database URL or project
// id, plain HTTP off loopback, one of certificate and key without the other, ...).
void validate(const ServerConfig& config);

}  // namespace norvale::server
