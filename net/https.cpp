/*
 * Runs HTTP requests over libcurl, blocking the calling thread until the answer is complete, has
 * failed or is cancelled. The free perform() makes a Transfer for one request, while HttpSession
 * borrows one from its pool to reuse connections; both lead to run_transfer, which sets the
 * options, drives the multi handle in its own loop and turns failures into HttpError. Body and
 * headers arrive through callbacks on that same thread. Cancels may come from other threads: they
 * set a flag first, then walk the shared list of waiting transfers to wake their polls.
 */
#include "net/https.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/tls.h"

namespace norvale::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t POLL_GUARD_MS = 50;

void global_init() {
    // First requests may start on several threads at once; one initialises while the others wait
    // here, before any of them creates a handle.
    static std::once_flag once;
    // Left to the process's end: curl_global_cleanup is not thread-safe, and the
    // library's state is released with the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Nothing sets this back to false: once it is set, later requests in the process end at their
// first check too.
std::atomic<bool> all_cancelled{false};
// Belongs to the thread that opened the scope; a request handed to another thread is not covered
// unless a scope is opened there.
thread_local std::shared_ptr<RequestCancel> current_cancel;

bool cancel_requested() {
    return all_cancelled.load() || (current_cancel && current_cancel->cancelled());
}

// The transfers waiting in curl_multi_poll, each with the cancel it runs
// under, so that a cancel wakes them (curl_multi_wakeup may be called from any
// thread, and makes a poll that has not begun yet return at once).
struct Waiting {
    CURLM* multi;
    // Compared for identity and never followed; null for a transfer outside any scope, which only
    // a cancel of all requests wakes.
    const RequestCancel* cancel;
};
std::mutex waiting_mutex;
std::vector<Waiting> waiting;

// Wakes the transfers under `cancel`, or every transfer when it is null.
void wake_transfers(const RequestCancel* cancel) {
    // Held while waking, too: a transfer must take this lock to leave the list, so its multi
    // handle cannot be cleaned up in the middle of the call.
    std::lock_guard lock(waiting_mutex);
    for (const Waiting& w : waiting)
        if (!cancel || w.cancel == cancel) curl_multi_wakeup(w.multi);
}

// Listed from before the first check for a cancel until the transfer's last
// poll, so no cancel falls between a check and the wait after it.
class WaitingTransfer {
  public:
    explicit WaitingTransfer(CURLM* multi) : multi_(multi) {
        std::lock_guard lock(waiting_mutex);
        waiting.push_back({multi, current_cancel.get()});
    }
    ~WaitingTransfer() {
        std::lock_guard lock(waiting_mutex);
        // The multi handle identifies the entry, as it carries one transfer at a time; two
        // transfers may well share the same cancel.
        std::erase_if(waiting, [this](const Waiting& w) { return w.multi == multi_; });
    }
    WaitingTransfer(const WaitingTransfer&) = delete;
    WaitingTransfer& operator=(const WaitingTransfer&) = delete;

  private:
    CURLM* multi_;
};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What on_body needs and what it reports back. It can only tell libcurl to stop, so the reason is
// left here for run_transfer to raise.
struct BodySink {
    std::string* body;
    std::size_t limit;
    CURL* handle = nullptr;
    const std::function<void(std::string_view)>* on_data = nullptr;
    bool overflow = false;
    long status = -1;  // looked up at the first piece of the body
    std::exception_ptr failure{};
};

// Returning less than the size received makes libcurl abort the transfer. A piece that would pass
// the limit is refused whole: with a limit of 100 and 90 bytes held, 10 more fit, but 20 end the
// transfer with the body still at 90.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    if (sink.body->size() + size * count > sink.limit) {
        sink.overflow = true;
        return 0;  // libcurl ends the transfer
    }
    sink.body->append(data, size * count);
    if (sink.on_data && *sink.on_data) {
        // The status line has arrived before any body, so one lookup serves all pieces. Only a 200
        // is streamed to on_data; the body of another status is just collected, for the caller to
        // read the error from.
        if (sink.status < 0) curl_easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &sink.status);
        if (sink.status == 200) {
            try {
                (*sink.on_data)(std::string_view(data, size * count));
            } catch (...) {
                // An exception must not unwind through libcurl's C frames, so it is kept and
                // thrown again once the transfer has been taken down.
                sink.failure = std::current_exception();
                return 0;
            }
        }
    }
    return size * count;
}

// Called once per header line. "Content-Type: text/html" is stored as "content-type" with
// "text/html", so lookups must use lower-case names. Lines without a colon, such as the blank last
// one, add nothing.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) headers.clear();  // a new response (e.g. after 100 Continue)
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        // A repeated header overwrites the earlier one, so only its last value is kept.
        headers[name] = std::string(value);
    }
    return size * count;
}

// Extends a query the URL already has: "/list?a=1" with b=2 gives "/list?a=1&b=2".
std::string with_query(const std::string& url, const Fields& query) {
    if (query.empty()) return url;
    return url + (url.find('?') == std::string::npos ? "?" : "&") + url_encode(query);
}

// Everything that shows the transfer moved on: bytes either way, or a new phase.
curl_off_t progress_mark(CURL* h) {
    curl_off_t up = 0, down = 0, connect = 0, app = 0, pre = 0;
    long header = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    // Only compared with the previous mark, so mixing bytes and phases does no harm. Before any
    // byte is counted, a finished connect and then a finished TLS handshake each add 1, which
    // restarts the inactivity clock.
    return up + down + header + (connect > 0) + (app > 0) + (pre > 0);
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
    // set1 takes a reference of its own, so freeing the SSL_CTX leaves the caller's store alive
    // for further connections.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Both the message text and HttpError::certificate_refused() go by this test, so the two cannot
// disagree.
bool certificate_code(int code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
}

std::string failure_message(CURL* h, CURLcode code, const char* errbuf) {
    // libcurl leaves the buffer empty for some failures; the generic text for the code stands in
    // then. The handle must not have been reset yet, as the verify result is read from it below.
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (certificate_code(code)) {
        long verify = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
        msg = describe_tls_failure(msg, verify);
        // The marker is added when the description lacks it, so code that searches the message for
        // it finds each certificate failure.
        if (msg.find(CERT_VERIFY_MARKER) == std::string::npos)
            msg += " [" + std::string(CERT_VERIFY_MARKER) + "]";
    }
    return msg;
}

}  // namespace

bool HttpError::certificate_refused() const {
    return certificate_code(curl_code);
}

// Works on bytes, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The unsigned type matters: a negative
// char would index outside the hex digits.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string url_encode(const Fields& fields) {
    auto plus = [](const std::string& text) {
        auto out = percent_encode(text);
        // Any "%20" here stems from a space: a percent sign in the text is already "%25" and a
        // plus "%2B", so no other character is mistaken for one.
        for (size_t i = 0; (i = out.find("%20", i)) != std::string::npos;) out.replace(i, 3, "+");
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += plus(name) + "=" + plus(value);
    }
    return out;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            // Decided on the raw text, so an encoded plus survives: "a%2Bb+c" gives "a+b c". A
            // percent sign without two hex digits after it is kept as it stands, which also keeps
            // stoi from throwing.
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps order and duplicates and skips empty pairs: "a=1&&b&c=x=y" gives a with "1", b with an
// empty value and c with "x=y", as only the first equals sign splits.
Fields parse_form(std::string_view text) {
    Fields out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        if (!pair.empty())
            out.emplace_back(form_decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
        // Must leave before the next line: npos + 1 wraps to 0, which would remove nothing and
        // loop forever on the last pair.
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

namespace {

// One transfer on `h` through `multi`; connections stay in `multi`'s cache.
HttpResponse run_transfer(CURL* h, CURLM* multi, const HttpRequest& request) {
    // A pooled handle still carries the last request's options, with pointers to locals of a call
    // that has returned. The reset drops them; connections are kept.
    curl_easy_reset(h);
    HttpResponse response;
    BodySink sink{&response.body, request.max_body, h, &request.on_data};
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = with_query(request.url, request.query);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
        // Appending returns the head of the list, usually the same pointer. Without release()
        // first, reset() would free the list just extended.
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // A server that never says "100 Continue" would cost a second per larger POST.
    if (request.method == "POST") add_header("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work with requests on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back to the caller as its 3xx status, and the request's headers go to no
    // second host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // No limit on the total time is set, so a long stream may go on while data moves; the loop
    // below bounds the silences.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes, so the request must outlive the transfer. The
        // explicit size lets a body with zero bytes go out whole.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Held for the whole transfer: its connections verify against it.
    const SharedTrustStore trusted = shared_trust_store();
    if (trusted) {
        // The parsed store instead of libcurl reading a bundle for each new connection.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trusted.get());
    }

    // The multi interface lets us watch every wait ourselves: libcurl's own
    // low-speed limit is a moving average and fires seconds late.
    curl_multi_add_handle(multi, h);
    const WaitingTransfer listed(multi);
    auto last_mark = progress_mark(h);
    auto last_move = Clock::now();
    CURLcode result = CURLE_OK;
    bool stalled = false;
    bool cancelled = false;
    for (;;) {
        // Checked before libcurl is first driven, so a request cancelled beforehand does not start
        // at all.
        if (cancel_requested()) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // No running transfer means finished, not succeeded; the outcome is only in the
            // message queue.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        const auto mark = progress_mark(h);
        const auto now = Clock::now();
        if (mark != last_mark) {
            last_mark = mark;
            last_move = now;
        } else if (now - last_move > request.timeout) {
            stalled = true;
            break;
        }
        // Until data moves, libcurl's own timer is due, the inactivity bound
        // runs out or a cancel wakes the wait; and at most POLL_GUARD_MS: a
        // waiting poll can miss input libcurl already holds (curl/curl#17636;
        // here a finished answer sat unseen for a minute), and a caption must
        // not wait for the inactivity bound.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(request.timeout - (now - last_move));
        // With a 30 s timeout and 10 s of silence, 20000 ms are left and the wait is cut to 50;
        // after 29.98 s it is 20. The lower bound of 1 keeps a remainder of 0 from spinning
        // without a wait.
        curl_multi_poll(multi, nullptr, 0,
                        static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, POLL_GUARD_MS)),
                        nullptr);
    }
    // Before any throw below: the easy handle may return to a pool, and a later run can add it
    // only when it is detached. The connection stays in the multi handle's cache.
    curl_multi_remove_handle(multi, h);

    if (cancelled) throw HttpError("request cancelled", CANCELLED_CODE, false);
    // This and the overflow are tested before result, since libcurl reports both as a mere write
    // error that would hide the cause.
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (stalled) {
        throw HttpError(
            "Operation timed out: no data for " + std::to_string(request.timeout.count()) + " ms",
            CURLE_OPERATION_TIMEDOUT, true);
    }
    if (sink.overflow) {
        throw HttpError("answer larger than " + std::to_string(request.max_body) + " bytes",
                        CURLE_WRITE_ERROR, false);
    }
    if (result != CURLE_OK)
        throw HttpError(failure_message(h, result, errbuf), result,
                        result == CURLE_OPERATION_TIMEDOUT);
    // An answer with an error status is still a completed transfer here; callers check the status
    // themselves.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// An easy handle and the multi handle whose connection cache it uses.
struct Transfer {
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};

    // If only one of the two could be created, its unique_ptr frees it as the constructor throws.
    Transfer() {
        if (!easy || !multi)
            throw HttpError("cannot create an HTTP handle", CURLE_FAILED_INIT, false);
    }
    HttpResponse run(const HttpRequest& request) {
        return run_transfer(easy.get(), multi.get(), request);
    }
};

}  // namespace

// Scopes nest: the outer cancel is kept aside and put back by the destructor, which must run on
// the same thread. A null cancel lifts the outer one for the scope's length.
RequestCancelScope::RequestCancelScope(std::shared_ptr<RequestCancel> cancel)
    : previous_(std::exchange(current_cancel, std::move(cancel))) {}

RequestCancelScope::~RequestCancelScope() {
    current_cancel = std::move(previous_);
}

void RequestCancel::cancel() {
    // The flag comes first: a transfer woken before it was set would find no cancel and go back to
    // waiting.
    cancelled_.store(true);
    wake_transfers(this);
}

void cancel_all_requests() {
    all_cancelled.store(true);
    wake_transfers(nullptr);
}

HttpResponse perform(const HttpRequest& request) {
    global_init();
    // The Transfer lives for this statement only, so its connection closes with it.
    return Transfer().run(request);
}

struct HttpSession::Pool {
    static constexpr std::size_t MAX_IDLE = 4;  // more overlap than a run ever has
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> idle;
};

HttpSession::HttpSession() : pool_(std::make_unique<Pool>()) {}
HttpSession::~HttpSession() = default;

HttpResponse HttpSession::perform(const HttpRequest& request) {
    global_init();
    std::unique_ptr<Transfer> transfer;
    {
        // Held just for the pick, not the transfer, so calls on one session can overlap, each with
        // a Transfer of its own.
        std::lock_guard lock(pool_->mutex);
        if (!pool_->idle.empty()) {
            // The one returned last, whose connection has had the least time to be closed by the
            // server.
            transfer = std::move(pool_->idle.back());
            pool_->idle.pop_back();
        }
    }
    if (!transfer) transfer = std::make_unique<Transfer>();
    auto give_back = [this, &transfer] {
        std::lock_guard lock(pool_->mutex);
        // With four already idle, a fifth stays in `transfer` and is destroyed when perform()
        // returns, closing its connections.
        if (pool_->idle.size() < Pool::MAX_IDLE) pool_->idle.push_back(std::move(transfer));
    };
    // A cancel or timeout is an HttpError and returns the Transfer. An exception of another type
    // from on_data skips give_back, so that Transfer is destroyed.
    try {
        auto response = transfer->run(request);
        give_back();
        return response;
    } catch (const HttpError&) {
        give_back();  // libcurl drops a broken connection from the cache itself
        throw;
    }
}

HttpResponse get(const std::string& url, const Fields& query, const Fields& headers,
                 std::chrono::milliseconds timeout) {
    // The values fill HttpRequest by position, so they must follow the order of its fields; those
    // after the timeout keep their defaults.
    return perform({"GET", url, query, headers, {}, timeout});
}

HttpResponse post_json(const std::string& url, const std::string& json, const Fields& headers,
                       std::chrono::milliseconds timeout) {
    Fields all = headers;
    all.emplace_back("Content-Type", "application/json");
    return perform({"POST", url, {}, all, json, timeout});
}

HttpResponse post_form(const std::string& url, const Fields& form, const Fields& headers,
                       std::chrono::milliseconds timeout) {
    Fields all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // url_encode writes spaces as "+", as this content type expects.
    return perform({"POST", url, {}, all, url_encode(form), timeout});
}

}  // namespace norvale::net
