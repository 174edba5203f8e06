#pragma once
// Blocking HTTPS calls (libcurl): one easy handle per request, TLS verified
// against the process trust store, no redirects followed, the environment's
// proxies, and a bound on every wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::net {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    Fields query;    // appended to the URL, percent-encoded
    Fields headers;  // "Name", "value"
    std::string body;
    // Bound on each wait: connecting, and any stretch without a byte moving.
    std::chrono::milliseconds timeout{30000};
    // A longer answer body fails the request.
    std::size_t max_body = 64 * 1024 * 1024;
    // When set, the body of a 200 answer is also handed over piece by piece as
    // it arrives (a streamed answer), on the thread making the request. What it
    // throws ends the transfer and reaches the caller unchanged.
    std::function<void(std::string_view)> on_data{};
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names, last value wins
};

// A transport failure (no answer, refused, time-out, TLS). The message is
// libcurl's description; certificate failures carry CERT_VERIFY_MARKER.
class HttpError : public std::runtime_error {
  public:
    HttpError(const std::string& message, int curl_code, bool timed_out)
        : std::runtime_error(message), curl_code(curl_code), timed_out(timed_out) {}
    int curl_code;
    bool timed_out;
    // The peer's certificate failed the check (TLS interception, a wrong host).
    bool certificate_refused() const;
};

// Any status comes back as a response; only transport failures throw.
HttpResponse perform(const HttpRequest& request);

// A way to end requests early: shared by whoever may cancel them and the thread
// that makes them, under a RequestCancelScope. A cancelled request (or one
// started after the cancel) throws HttpError with CANCELLED_CODE: cancel()
// wakes a request's wait at once.
class RequestCancel {
  public:
    // Any thread.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
};

// Puts the calling thread's requests under `cancel` for the scope's lifetime.
class RequestCancelScope {
  public:
    explicit RequestCancelScope(std::shared_ptr<RequestCancel> cancel);
    ~RequestCancelScope();
    RequestCancelScope(const RequestCancelScope&) = delete;
    RequestCancelScope& operator=(const RequestCancelScope&) = delete;

  private:
    std::shared_ptr<RequestCancel> previous_;
};

// Cancels every request of the process, those under way and all later ones: the
// program's exit, so that no thread it joins waits on a server that never answers.
void cancel_all_requests();

// libcurl's code for a transfer ended by its caller, as cancelled requests carry it.
inline constexpr int CANCELLED_CODE = 42;  // CURLE_ABORTED_BY_CALLBACK
// libcurl's code for an answer that ended before all of it arrived.
inline constexpr int PARTIAL_CODE = 18;  // CURLE_PARTIAL_FILE

// Keeps connections alive between requests, so the next request to the same
// host skips the TCP and TLS handshakes. Safe from several threads at once:
// each request borrows an idle connection cache of its own, so overlapping
// requests use separate connections and one after another share one.
class HttpSession {
  public:
    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    HttpResponse perform(const HttpRequest& request);

    struct Pool;

  private:
    std::unique_ptr<Pool> pool_;
};

HttpResponse get(const std::string& url, const Fields& query = {}, const Fields& headers = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
// POST with a JSON text body (Content-Type: application/json).
HttpResponse post_json(const std::string& url, const std::string& json, const Fields& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
// POST with an application/x-www-form-urlencoded body.
HttpResponse post_form(const std::string& url, const Fields& form, const Fields& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// application/x-www-form-urlencoded text of the fields, a blank as "+" (also
// used for query strings).
std::string url_encode(const Fields& fields);
// RFC 3986 percent-encoding of one component.
std::string percent_encode(const std::string& text);

// The reverse of url_encode: "+" is a blank, %XX a byte (a malformed escape stays as it is).
std::string form_decode(std::string_view text);
// "a=1&b=x+y" as decoded fields, in order; a name without "=" has the empty value.
Fields parse_form(std::string_view text);

}  // namespace norvale::net
