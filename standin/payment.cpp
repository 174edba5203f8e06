#include "standin/payment.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "net/https.h"
#include "standin/identity.h"

namespace norvale::standin {
namespace {

using json = nlohmann::json;

constexpr const char* API_VERSION = "2025-03-31.basil";
constexpr long long MONTH_SEC = 30 * 86400;

long long now_sec() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

Response stripe_error(int status, const std::string& type, const std::string& code,
                      const std::string& message, const std::string& param = {}) {
    json e{{"type", type}, {"message", message}};
    if (!code.empty()) e["code"] = code;
    if (!param.empty()) e["param"] = param;
    return Response::json(status, json{{"error", e}}.dump());
}

Response missing(const std::string& param) {
    return stripe_error(400, "invalid_request_error", "parameter_missing",
                        "Missing required param: " + param + ".", param);
}

Response page(int status, const std::string& title, const std::string& body = {}) {
    Response r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><html><head><title>" + title + "</title></head><body><h1>" + title +
             "</h1>" + body + "<p>Payment stand-in. You can close this tab.</p></body></html>";
    return r;
}

// "prefix[name]" members of a form as an object of text.
json members(const std::map<std::string, std::string>& form, const std::string& prefix) {
    json out = json::object();
    for (const auto& [k, v] : form)
        if (k.size() > prefix.size() + 2 && k.starts_with(prefix + "[") && k.back() == ']' &&
            k.find('[', prefix.size() + 1) == std::string::npos)
            out[k.substr(prefix.size() + 1, k.size() - prefix.size() - 2)] = v;
    return out;
}

std::string get(const std::map<std::string, std::string>& form, const std::string& name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string{} : it->second;
}

json event_of(const std::string& type, json object) {
    return {{"id", "evt_" + random_id(12)},
            {"object", "event"},
            {"api_version", API_VERSION},
            {"created", now_sec()},
            {"livemode", false},
            {"pending_webhooks", 1},
            {"type", type},
            {"data", {{"object", std::move(object)}}}};
}

json invoice_of(const json& sub, const std::string& reason, long long amount) {
    const auto& item = sub["items"]["data"][0];
    const json line{
        {"id", "il_" + random_id(8)},
        {"object", "line_item"},
        {"amount", amount},
        {"period", {{"start", item["current_period_start"]}, {"end", item["current_period_end"]}}}};
    const json parent{
        {"type", "subscription_details"},
        {"subscription_details", {{"subscription", sub["id"]}, {"metadata", sub["metadata"]}}}};
    return {{"id", "in_" + random_id(12)},
            {"object", "invoice"},
            {"customer", sub["customer"]},
            {"status", "paid"},
            {"billing_reason", reason},
            {"currency", "usd"},
            {"amount_paid", amount},
            {"parent", parent},
            {"lines", {{"object", "list"}, {"data", json::array({line})}}}};
}

// Sessions are kept with two members of our own: the subscription's metadata
// and the price, for the subscription that paying makes.
json visible(json session) {
    session.erase("subscription_data_metadata");
    session.erase("price");
    return session;
}

}  // namespace

PaymentStandin::PaymentStandin(Server& server, std::string secret_key,
                               std::vector<std::string> webhook_secrets)
    : server_(server),
      secret_key_(std::move(secret_key)),
      webhook_secrets_(std::move(webhook_secrets)) {
    api("/v1/customers", [this](const Form& f, const Request& r) { return create_customer(f, r); });
    api("/v1/checkout/sessions",
        [this](const Form& f, const Request&) { return create_checkout(f); });
    api("/v1/billing_portal/sessions",
        [this](const Form& f, const Request&) { return create_portal(f); });
    server_.route("GET", "/c/pay", [this](const Request& r) { return checkout_page(r); });
    server_.route("GET", "/p/session", [this](const Request& r) { return portal_page(r); });
    server_.route("GET", "/p/cancel", [this](const Request& r) { return portal_page(r); });
    deliverer_ = std::thread([this] { deliver_loop(); });
}

PaymentStandin::~PaymentStandin() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    deliverer_.join();
}

std::string PaymentStandin::url() const {
    return server_.http_url();
}

void PaymentStandin::add_price(const std::string& id, long long unit_amount_cents) {
    std::lock_guard lock(mutex_);
    prices_[id] = unit_amount_cents;
}

void PaymentStandin::api(const std::string& path,
                         std::function<Response(const Form&, const Request&)> f) {
    server_.route("POST", path, [this, path, f = std::move(f)](const Request& r) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = scripted_.find(path); it != scripted_.end() && it->second.second > 0) {
                --it->second.second;
                return it->second.first;
            }
        }
        if (r.header("Authorization").value_or("") != "Bearer " + secret_key_)
            return stripe_error(401, "invalid_request_error", "", "Invalid API Key provided.");
        Form form;
        for (auto& [k, v] : net::parse_form(r.body)) form[k] = v;
        return f(form, r);
    });
}

Response PaymentStandin::create_customer(const Form& form, const Request& r) {
    std::lock_guard lock(mutex_);
    const auto key = r.header("Idempotency-Key").value_or("");
    if (!key.empty())
        if (auto it = customer_keys_.find(key); it != customer_keys_.end())
            return Response::json(200, customers_.at(it->second).dump());
    json c{{"id", "cus_" + random_id(10)},
           {"object", "customer"},
           {"created", now_sec()},
           {"email", form.count("email") ? json(get(form, "email")) : json()},
           {"metadata", members(form, "metadata")},
           {"livemode", false}};
    customers_[c["id"]] = c;
    if (!key.empty()) customer_keys_[key] = c["id"];
    return Response::json(200, c.dump());
}

Response PaymentStandin::create_checkout(const Form& form) {
    std::lock_guard lock(mutex_);
    const auto mode = get(form, "mode");
    if (mode.empty()) return missing("mode");
    if (mode != "subscription" && mode != "payment")
        return stripe_error(400, "invalid_request_error", "parameter_invalid_string",
                            "Invalid mode.", "mode");
    if (get(form, "success_url").empty()) return missing("success_url");
    const auto quantity_text = get(form, "line_items[0][quantity]");
    if (quantity_text.empty()) return missing("line_items[0][quantity]");
    const long long quantity = std::atoll(quantity_text.c_str());
    if (quantity < 1)
        return stripe_error(400, "invalid_request_error", "parameter_invalid_integer",
                            "Invalid quantity.", "line_items[0][quantity]");
    long long unit = 0;
    const auto price = get(form, "line_items[0][price]");
    if (!price.empty()) {
        const auto it = prices_.find(price);
        if (it == prices_.end())
            return stripe_error(400, "invalid_request_error", "resource_missing",
                                "No such price: '" + price + "'", "line_items[0][price]");
        unit = it->second;
    } else if (mode == "subscription") {
        return missing("line_items[0][price]");
    } else {
        for (const char* p :
             {"line_items[0][price_data][currency]", "line_items[0][price_data][unit_amount]",
              "line_items[0][price_data][product_data][name]"})
            if (get(form, p).empty()) return missing(p);
        unit = std::atoll(get(form, "line_items[0][price_data][unit_amount]").c_str());
    }
    const auto customer = get(form, "customer");
    if (!customer.empty() && !customers_.count(customer))
        return stripe_error(400, "invalid_request_error", "resource_missing",
                            "No such customer: '" + customer + "'", "customer");
    const std::string id = "cs_test_" + random_id(16);
    json s{{"id", id},
           {"object", "checkout.session"},
           {"mode", mode},
           {"status", "open"},
           {"payment_status", "unpaid"},
           {"customer", customer.empty() ? json() : json(customer)},
           {"client_reference_id",
            form.count("client_reference_id") ? json(get(form, "client_reference_id")) : json()},
           {"metadata", members(form, "metadata")},
           {"amount_total", unit * quantity},
           {"currency", "usd"},
           {"success_url", get(form, "success_url")},
           {"cancel_url", form.count("cancel_url") ? json(get(form, "cancel_url")) : json()},
           {"subscription", nullptr},
           {"payment_intent", nullptr},
           {"created", now_sec()},
           {"expires_at", now_sec() + 86400},
           {"livemode", false},
           {"url", server_.http_url() + "/c/pay?session=" + id}};
    const auto answer = s.dump();
    s["subscription_data_metadata"] = members(form, "subscription_data[metadata]");
    s["price"] = price;
    sessions_[id] = std::move(s);
    return Response::json(200, answer);
}

Response PaymentStandin::create_portal(const Form& form) {
    std::lock_guard lock(mutex_);
    const auto customer = get(form, "customer");
    if (customer.empty()) return missing("customer");
    if (!customers_.count(customer))
        return stripe_error(400, "invalid_request_error", "resource_missing",
                            "No such customer: '" + customer + "'", "customer");
    const std::string id = "bps_" + random_id(12);
    portals_[id] = customer;
    return Response::json(
        200, json{{"id", id},
                  {"object", "billing_portal.session"},
                  {"customer", customer},
                  {"created", now_sec()},
                  {"livemode", false},
                  {"return_url", form.count("return_url") ? json(get(form, "return_url")) : json()},
                  {"url", server_.http_url() + "/p/session?id=" + id}}
                 .dump());
}

Response PaymentStandin::checkout_page(const Request& r) {
    std::lock_guard lock(mutex_);
    const auto id = r.query_value("session").value_or("");
    if (!sessions_.count(id)) return page(404, "No such checkout");
    pay_locked(id);
    return page(200, "Payment complete");
}

Response PaymentStandin::portal_page(const Request& r) {
    std::lock_guard lock(mutex_);
    const auto id = r.query_value("id").value_or("");
    const auto it = portals_.find(id);
    if (it == portals_.end()) return page(404, "No such portal session");
    std::vector<std::string> active;
    for (const auto& [sub_id, sub] : subscriptions_)
        if (sub["customer"] == it->second && sub["status"] == "active") active.push_back(sub_id);
    if (r.path == "/p/cancel") {
        for (const auto& sub_id : active) cancel_locked(sub_id);
        return page(200, "Subscription cancelled");
    }
    return page(200, "Your subscription",
                "<p>" + std::to_string(active.size()) +
                    " active subscription(s).</p><p><a href=\"/p/cancel?id=" + id +
                    "\">Cancel subscription</a></p>");
}

bool PaymentStandin::pay(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    return pay_locked(session_id);
}

bool PaymentStandin::pay_locked(const std::string& session_id) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second["status"] != "open") return false;
    auto& s = it->second;
    s["status"] = "complete";
    s["payment_status"] = "paid";
    if (s["mode"] == "payment") {
        s["payment_intent"] = "pi_" + random_id(12);
        emit_locked({{"checkout.session.completed", visible(s)}});
        return true;
    }
    const auto start = now_sec();
    json sub{{"id", "sub_" + random_id(12)},
             {"object", "subscription"},
             {"customer", s["customer"]},
             {"status", "incomplete"},
             {"metadata", s["subscription_data_metadata"]},
             {"cancel_at_period_end", false},
             {"created", start},
             {"items",
              {{"object", "list"},
               {"data",
                {{{"id", "si_" + random_id(8)},
                  {"object", "subscription_item"},
                  {"price", {{"id", s["price"]}}},
                  {"quantity", 1},
                  {"current_period_start", start},
                  {"current_period_end", start + MONTH_SEC}}}}}}};
    s["subscription"] = sub["id"];
    auto active = sub;
    active["status"] = "active";
    subscriptions_[sub["id"]] = active;
    emit_locked({{"customer.subscription.created", sub},
                 {"invoice.paid",
                  invoice_of(active, "subscription_create", s["amount_total"].get<long long>())},
                 {"customer.subscription.updated", active},
                 {"checkout.session.completed", visible(s)}});
    return true;
}

void PaymentStandin::renew(const std::string& subscription_id) {
    std::lock_guard lock(mutex_);
    auto& sub = subscriptions_.at(subscription_id);
    auto& item = sub["items"]["data"][0];
    item["current_period_start"] = item["current_period_end"];
    item["current_period_end"] = item["current_period_end"].get<long long>() + MONTH_SEC;
    const auto price = item["price"]["id"].get<std::string>();
    emit_locked({{"invoice.paid", invoice_of(sub, "subscription_cycle", prices_[price])},
                 {"customer.subscription.updated", sub}});
}

void PaymentStandin::cancel(const std::string& subscription_id) {
    std::lock_guard lock(mutex_);
    cancel_locked(subscription_id);
}

void PaymentStandin::cancel_locked(const std::string& subscription_id) {
    auto& sub = subscriptions_.at(subscription_id);
    sub["status"] = "canceled";
    sub["canceled_at"] = now_sec();
    emit_locked({{"customer.subscription.deleted", sub}});
}

void PaymentStandin::emit_locked(std::vector<std::pair<std::string, json>> events) {
    std::vector<Pending> batch;
    for (auto& [type, object] : events) {
        auto e = event_of(type, std::move(object));
        batch.push_back({e.dump(), e["id"], type, 1, std::chrono::steady_clock::now()});
        events_.push_back(std::move(e));
    }
    if (options_.reverse) std::reverse(batch.begin(), batch.end());
    for (int round = 0; round < (options_.duplicate ? 2 : 1); ++round)
        for (const auto& p : batch) queue_.push_back(p);
    changed_.notify_all();
}

void PaymentStandin::set_webhook_endpoint(std::string endpoint, WebhookDeliveryOptions options) {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
    options_ = options;
    changed_.notify_all();
}

void PaymentStandin::deliver_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (endpoint_.empty() || queue_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = queue_.begin();
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (it->due < next->due) next = it;
        if (next->due > std::chrono::steady_clock::now()) {
            changed_.wait_until(lock, next->due);
            continue;
        }
        Pending p = *next;
        queue_.erase(next);
        const auto endpoint = endpoint_;
        const auto options = options_;
        lock.unlock();
        const auto t = std::to_string(now_sec());
        std::string signature = "t=" + t;
        for (const auto& secret : webhook_secrets_)
            signature += ",v1=" + hmac_sha256_hex(secret, t + "." + p.body);
        net::HttpRequest request;
        request.method = "POST";
        request.url = endpoint;
        request.body = p.body;
        request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                           {"Stripe-Signature", signature}};
        request.timeout = std::chrono::seconds(10);
        long status = 0;
        try {
            status = net::perform(request).status;
        } catch (const net::HttpError&) {
        }
        lock.lock();
        deliveries_.push_back({p.event_id, p.type, status, p.attempt});
        if ((status < 200 || status > 299) && p.attempt < options.max_attempts) {
            p.due = std::chrono::steady_clock::now() + options.retry_delay * (1 << (p.attempt - 1));
            ++p.attempt;
            queue_.push_back(p);
        }
        changed_.notify_all();
    }
}

std::vector<PaymentStandin::Delivery> PaymentStandin::deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

bool PaymentStandin::wait_for_deliveries(
    const std::function<bool(const std::vector<Delivery>&)>& done,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(deliveries_); });
}

std::vector<json> PaymentStandin::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<json> PaymentStandin::session(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return visible(it->second);
}

void PaymentStandin::script(const std::string& path, Response response, int count) {
    std::lock_guard lock(mutex_);
    scripted_[path] = {std::move(response), count};
}

std::vector<Request> PaymentStandin::requests(const std::string& path) const {
    std::vector<Request> out;
    for (auto& r : server_.requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

}  // namespace norvale::standin
