#pragma once
// Stand-in of the product's backend: every /api endpoint, bearer ID tokens
// checked against the identity stand-in, accounts with captioning time in
// memory, short-lived recognizer keys, deterministic translations, payment
// pages that complete a payment when fetched, subtitle jobs, and per-test
// scripting of any endpoint.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/identity.h"
#include "standin/server.h"

namespace norvale::standin {

class BackendStandin {
  public:
    static constexpr double FREE_ALLOWANCE_SEC = 4 * 3600;
    static constexpr double PAID_ALLOWANCE_SEC = 6 * 3600;
    static constexpr std::size_t SUBTITLE_BATCH = 40;  // lines per subtitle translation

    // Serves on `server` (TLS); bearer tokens are checked with `identity`.
    // Both must outlive the stand-in's use.
    BackendStandin(Server& server, IdentityStandin& identity);

    // The value for SERVER_URL.
    std::string url() const;

    struct Account {
        std::string uid, email;
        std::string plan = "free";  // "free" or "paid"
        double remaining_sec = FREE_ALLOWANCE_SEC;
        bool customer = false;  // has paid once: the portal exists
        double allowance_sec() const {
            return plan == "paid" ? PAID_ALLOWANCE_SEC : FREE_ALLOWANCE_SEC;
        }
    };
    // An account appears with the first authenticated call of its user.
    std::optional<Account> account(const std::string& uid) const;
    void set_remaining(const std::string& uid, double seconds);
    void set_plan(const std::string& uid, const std::string& plan);
    // The time left of accounts that appear from now on (the free allowance by default).
    void set_initial_remaining(double seconds);

    // Recognizer keys: lifetime of the next keys (0: expired at once).
    void set_key_lifetime(std::chrono::seconds lifetime);
    // Issued here and not yet past its expiresAt.
    bool key_valid(const std::string& key) const;
    // Looks like a key of this stand-in (valid or not).
    static bool issued_form(const std::string& key);

    // A translation it knows: `text` into `target` is answered with
    // `translation` instead of the tagged text (for pictures of a real-looking talk).
    void know_translation(const std::string& target, const std::string& text,
                          std::string translation);

    // What /api/version announces.
    void set_latest_version(std::string version, std::string page);

    struct Job {
        std::string id, uid;
        long long minutes = 0;
        std::vector<std::string> languages;
        bool paid = false;
    };
    std::optional<Job> job(const std::string& id) const;
    // Subtitle translations leave out `key` from now on (the service skipped a line).
    void omit_subtitle_line(std::string key);

    // The next `count` requests for `path` ("/api/translate", …) get `response`
    // instead: any status, body, content type, delay or a dropped connection.
    void script(const std::string& path, Response response, int count = 1);
    // The next `count` translation requests into the language `target` get
    // `response` instead (after its delay); other languages are answered as usual.
    void script_translation(const std::string& target, Response response, int count = 1);
    // Delays the next `count` requests for `path`, then answers them normally.
    void delay(const std::string& path, std::chrono::milliseconds delay, int count = 1);
    // The backend's error shape: {"error": code}.
    static Response error(const std::string& code, int status = 400);
    // An answer that is not JSON (a proxy's error page).
    static Response html(int status, std::string body = "<html><body>Bad gateway</body></html>");

    // The requests for `path`, in order.
    std::vector<Request> requests(const std::string& path) const;

  private:
    struct Scripted {
        std::optional<Response> response;
        std::chrono::milliseconds delay{0};
        int count = 0;
    };
    using Handler = std::function<Response(Account&, const Request&)>;

    void api(const std::string& method, const std::string& path, Handler handler);
    void page(const std::string& path, std::function<Response(const Request&)> handler);
    std::optional<Response> scripted(const std::string& path, std::chrono::milliseconds* delay);
    Account& account_for(const IdentityStandin::TokenOwner& owner);
    void serve_account_routes();
    void serve_billing_routes();
    void serve_subtitle_routes();

    Server& server_;
    IdentityStandin& identity_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;            // by uid
    std::map<std::string, double> keys_;                 // key -> expiresAt
    std::map<std::string, Response> heartbeat_answers_;  // "uid Idempotency-Key" -> answer
    std::map<std::string, std::string> pay_sessions_;    // checkout session -> uid
    std::map<std::string, std::string> portal_links_;    // portal session -> uid
    std::map<std::string, Job> jobs_;
    std::set<std::string> omitted_lines_;
    std::map<std::string, Scripted> scripted_;
    std::map<std::string, Scripted> scripted_targets_;  // translations, by target language
    std::map<std::pair<std::string, std::string>, std::string> known_;  // (target, text)
    std::chrono::seconds key_lifetime_{900};
    double initial_remaining_ = FREE_ALLOWANCE_SEC;
    std::string latest_version_ = "1.0.0";
    std::string download_page_;
    RouteGuard routes_;  // last: ends first
};

}  // namespace norvale::standin
