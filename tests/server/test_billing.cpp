// Subscriptions on norvale-server: the signed webhook (signature, events
// stored once, out-of-order delivery), checkout and portal against the
// payment provider's stand-in.

#include "tests/server/billing_fixture.h"

#include <map>
#include <thread>

#include "account/api.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;

TEST_F(BillingTest, OnlyASignedEventChangesThePlan) {
    customer_of("ana", "cus_ana");
    const auto e = event("evt_sub_ana", "customer.subscription.created", now(),
                         subscription("sub_ana", "cus_ana", "active", now() + 30 * 86400));
    const auto body = e.dump();
    const auto t = now();
    const auto sign = [&](const std::string& secret, std::int64_t at, const std::string& b) {
        return "t=" + std::to_string(at) + ",v1=" + server::webhook_signature(secret, at, b);
    };
    std::string changed = body;
    changed[changed.find("active")] = 'A';
    const std::vector<std::tuple<const char*, std::string, std::string>> refused = {
        {"wrong secret", body, sign("whsec_other", t, body)},
        {"stale timestamp", body, sign("whsec_new", t - 301, body)},
        {"body changed by one byte", changed, sign("whsec_new", t, body)},
        {"no signature", body, ""},
    };
    for (const auto& [name, sent, header] : refused) {
        const auto r = deliver_signed(sent, header);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(error_of(r), "invalid_signature") << name;
    }
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events"), 0);
    EXPECT_EQ(me("ana")["plan"], "free");

    const auto r = deliver_signed(body, sign("whsec_new", t, body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(me("ana"), (json{{"remainingSec", PAID}, {"allowanceSec", PAID}, {"plan", "paid"}}));
    // During a rotation the old secret still signs.
    EXPECT_EQ(deliver(event("evt_sub_ana_2", "customer.subscription.updated", now(),
                            subscription("sub_ana", "cus_ana", "active", now() + 30 * 86400)),
                      "whsec_old")
                  .status,
              200);
}

TEST_F(BillingTest, APaidInvoiceRenewsTheAllowanceOnceAndADuplicateChangesNothing) {
    customer_of("ben", "cus_ben");
    const auto start = now();
    ASSERT_EQ(deliver(event("evt_b1", "customer.subscription.created", start,
                            subscription("sub_ben", "cus_ben", "active", start + 100)))
                  .status,
              200);
    ASSERT_EQ(body_of(call("POST", "/api/heartbeat", "ben", R"({"seconds": 600})"))["remainingSec"],
              PAID - 600);
    const auto renewal = event("evt_b2", "invoice.paid", start + 1,
                               invoice("sub_ben", "cus_ben", start + 100, start + 200));
    ASSERT_EQ(deliver(renewal).status, 200);
    EXPECT_EQ(me("ben")["remainingSec"], PAID);
    tdb.exec("UPDATE accounts SET remaining_sec = 100 WHERE uid = 'ben'");
    const auto again = deliver(renewal);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(me("ben")["remainingSec"], 100);
    // The same period paid again under another event id gives nothing either.
    auto other = renewal;
    other["id"] = "evt_b3";
    EXPECT_EQ(deliver(other).status, 200);
    EXPECT_EQ(me("ben")["remainingSec"], 100);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events"), 3);
}

TEST_F(BillingTest, TwoDeliveriesAtOnceApplyOnce) {
    customer_of("cleo", "cus_cleo");
    const auto e = event("evt_c1", "customer.subscription.created", now(),
                         subscription("sub_cleo", "cus_cleo", "active", now() + 100));
    std::vector<long> statuses(6);
    std::vector<std::thread> threads;
    for (auto& s : statuses) threads.emplace_back([&] { s = deliver(e).status; });
    for (auto& t : threads) t.join();
    for (const auto s : statuses) EXPECT_EQ(s, 200);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events"), 1);
    EXPECT_EQ(tdb.value<std::string>("SELECT outcome FROM billing_events"), "applied");
    EXPECT_EQ(me("cleo")["plan"], "paid");
}

TEST_F(BillingTest, UnknownTypesAndStrangersAreAcknowledgedAndChangeNothing) {
    customer_of("dora", "cus_dora");
    const std::vector<json> events = {
        event("evt_d1", "customer.created", now(), {{"id", "cus_dora"}, {"object", "customer"}}),
        event("evt_d2", "payment_intent.succeeded", now(), {{"id", "pi_1"}}),
        // a subscription of a customer no account has
        event("evt_d3", "customer.subscription.created", now(),
              subscription("sub_x", "cus_nobody", "active", now() + 100)),
        // a checkout that is not paid yet
        event("evt_d4", "checkout.session.completed", now(),
              {{"id", "cs_1"},
               {"mode", "subscription"},
               {"customer", "cus_dora"},
               {"subscription", "sub_dora"},
               {"payment_status", "unpaid"}}),
    };
    for (const auto& e : events) EXPECT_EQ(deliver(e).status, 200) << e["type"];
    EXPECT_EQ(me("dora")["plan"], "free");
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events WHERE outcome = 'ignored'"), 3);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events WHERE outcome = 'unmatched'"), 1);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM subscriptions"), 0);
    // Signed but not an event: refused, nothing stored.
    for (const std::string body : {"not json", R"({"id":"evt_d5"})", R"([1])"}) {
        const auto t = now();
        const auto r = deliver_signed(body, "t=" + std::to_string(t) + ",v1=" +
                                                server::webhook_signature("whsec_new", t, body));
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(error_of(r), "bad_request") << body;
    }
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events"), 4);
}

TEST_F(BillingTest, EventsOutOfOrderEndInTheNewestState) {
    const auto t = now() - 1000;
    const auto sub = [&](const std::string& who, const std::string& type, std::int64_t at,
                         const std::string& status) {
        return event("evt_" + who + type + std::to_string(at) + status, type, at,
                     subscription("sub_" + who, "cus_" + who, status, t + 86400));
    };
    struct Case {
        const char* who;
        std::vector<json> arrivals;
        const char* plan;
    };
    const std::vector<Case> cases = {
        {"ed",
         {sub("ed", "customer.subscription.deleted", t + 60, "canceled"),
          sub("ed", "customer.subscription.created", t, "incomplete"),
          sub("ed", "customer.subscription.updated", t + 1, "active")},
         "free"},
        {"fay",
         {sub("fay", "customer.subscription.updated", t + 1, "active"),
          sub("fay", "customer.subscription.created", t, "incomplete")},
         "paid"},
        // Created and activated in the same second: the further state wins.
        {"gus",
         {sub("gus", "customer.subscription.updated", t, "active"),
          sub("gus", "customer.subscription.created", t, "incomplete")},
         "paid"},
        // A checkout that completed long before the cancellation arrives last.
        {"hal",
         {sub("hal", "customer.subscription.deleted", t + 60, "canceled"),
          event("evt_hal_cs", "checkout.session.completed", t,
                {{"id", "cs_hal"},
                 {"mode", "subscription"},
                 {"customer", "cus_hal"},
                 {"subscription", "sub_hal"},
                 {"payment_status", "paid"}})},
         "free"},
    };
    for (const auto& c : cases) {
        customer_of(c.who, std::string("cus_") + c.who);
        for (const auto& e : c.arrivals) ASSERT_EQ(deliver(e).status, 200) << c.who;
        EXPECT_EQ(me(c.who)["plan"], c.plan) << c.who;
    }
    // An invoice of an older period arriving after the newer one gives no time.
    customer_of("ivy", "cus_ivy");
    ASSERT_EQ(deliver(event("evt_i1", "invoice.paid", t + 200,
                            invoice("sub_ivy", "cus_ivy", t + 100, t + 200)))
                  .status,
              200);
    EXPECT_EQ(me("ivy")["plan"], "paid");
    tdb.exec("UPDATE accounts SET remaining_sec = 50 WHERE uid = 'ivy'");
    ASSERT_EQ(
        deliver(event("evt_i0", "invoice.paid", t + 100, invoice("sub_ivy", "cus_ivy", t, t + 100)))
            .status,
        200);
    EXPECT_EQ(me("ivy")["remainingSec"], 50);
    EXPECT_EQ(tdb.value<std::string>("SELECT outcome FROM billing_events WHERE id = 'evt_i0'"),
              "stale");
}

TEST_F(BillingTest, ACancelledSubscriptionEndsThePaidPlanButNotAnAdminsGrant) {
    customer_of("jo", "cus_jo");
    ASSERT_EQ(deliver(event("evt_j1", "customer.subscription.created", now(),
                            subscription("sub_jo", "cus_jo", "active", now() + 100)))
                  .status,
              200);
    ASSERT_EQ(deliver(event("evt_j2", "customer.subscription.deleted", now() + 1,
                            subscription("sub_jo", "cus_jo", "canceled", now() + 100)))
                  .status,
              200);
    EXPECT_EQ(me("jo"), (json{{"remainingSec", FREE}, {"allowanceSec", FREE}, {"plan", "free"}}));

    customer_of("kim", "cus_kim");
    tdb.exec("UPDATE accounts SET plan = 'paid', plan_source = 'admin' WHERE uid = 'kim'");
    ASSERT_EQ(deliver(event("evt_k1", "customer.subscription.deleted", now(),
                            subscription("sub_kim", "cus_kim", "canceled", now() + 100)))
                  .status,
              200);
    EXPECT_EQ(me("kim")["plan"], "paid");
}

}  // namespace
}  // namespace norvale::test

namespace norvale::test {
namespace {

using json = nlohmann::json;

net::HttpResponse open_page(const std::string& page_url) {
    net::HttpRequest r;
    r.url = page_url;
    r.timeout = std::chrono::seconds(10);
    return net::perform(r);
}

std::map<std::string, std::string> form_of(const standin::Request& r) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : net::parse_form(r.body)) out[k] = v;
    return out;
}

TEST_F(BillingTest, CheckoutPaysButOnlyTheWebhookMakesThePlanPaid) {
    const auto r = call("POST", "/api/checkout", "lena");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto page = body_of(r)["url"].get<std::string>();

    const auto customers = payment.requests("/v1/customers");
    ASSERT_EQ(customers.size(), 1u);
    EXPECT_EQ(form_of(customers[0])["metadata[uid]"], "lena");
    EXPECT_EQ(customers[0].header("Idempotency-Key"), "norvale-customer-lena");
    const auto sessions = payment.requests("/v1/checkout/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].header("Authorization"), "Bearer sk_test_server");
    EXPECT_EQ(sessions[0].header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = form_of(sessions[0]);
    EXPECT_EQ(form["mode"], "subscription");
    EXPECT_EQ(form["line_items[0][price]"], "price_monthly");
    EXPECT_EQ(form["line_items[0][quantity]"], "1");
    EXPECT_EQ(form["client_reference_id"], "lena");
    EXPECT_EQ(form["subscription_data[metadata][uid]"], "lena");
    EXPECT_EQ(form["success_url"], "https://example.com/return");
    EXPECT_TRUE(form["customer"].starts_with("cus_"));
    EXPECT_EQ(tdb.value<std::string>("SELECT stripe_customer FROM accounts WHERE uid = 'lena'"),
              form["customer"]);

    // The payment page completes, the browser comes back: still free until
    // the provider's signed event arrives.
    ASSERT_EQ(open_page(page).status, 200);
    EXPECT_EQ(me("lena")["plan"], "free");
    deliver_to_server();
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(me("lena"), (json{{"remainingSec", PAID}, {"allowanceSec", PAID}, {"plan", "paid"}}));
    EXPECT_EQ(error_of(call("POST", "/api/checkout", "lena")), "already_subscribed");

    // The next month's invoice renews the allowance; the portal cancels.
    tdb.exec("UPDATE accounts SET remaining_sec = 10 WHERE uid = 'lena'");
    payment.renew(tdb.value<std::string>("SELECT id FROM subscriptions WHERE uid = 'lena'"));
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(me("lena")["remainingSec"], PAID);
    const auto portal = call("POST", "/api/portal", "lena");
    ASSERT_EQ(portal.status, 200) << portal.body;
    const auto portal_url = body_of(portal)["url"].get<std::string>();
    form = form_of(payment.requests("/v1/billing_portal/sessions").at(0));
    EXPECT_EQ(form["customer"],
              tdb.value<std::string>("SELECT stripe_customer FROM accounts WHERE uid = 'lena'"));
    EXPECT_EQ(form["return_url"], "https://example.com/return");
    ASSERT_EQ(open_page(portal_url).status, 200);
    ASSERT_EQ(
        open_page(payment.url() + "/p/cancel?id=" + portal_url.substr(portal_url.find("id=") + 3))
            .status,
        200);
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(me("lena")["plan"], "free");
}

TEST_F(BillingTest, DuplicatedAndReversedDeliveriesEndTheSame) {
    deliver_to_server({.duplicate = true, .reverse = true});
    const auto page = body_of(call("POST", "/api/checkout", "mia"))["url"].get<std::string>();
    ASSERT_EQ(open_page(page).status, 200);
    ASSERT_TRUE(all_delivered());
    ASSERT_TRUE(payment.wait_for_deliveries([](const auto& d) { return d.size() == 8; }));
    for (const auto& d : payment.deliveries()) EXPECT_EQ(d.status, 200) << d.type;
    EXPECT_EQ(me("mia"), (json{{"remainingSec", PAID}, {"allowanceSec", PAID}, {"plan", "paid"}}));
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM billing_events"), 4);
}

TEST_F(BillingTest, AFailedDeliveryIsRetriedUntilItIsCommitted) {
    const auto page = body_of(call("POST", "/api/checkout", "noa"))["url"].get<std::string>();
    api->set_ready(false);  // the webhook answers 503 as with the database away
    deliver_to_server({.retry_delay = std::chrono::milliseconds(100)});
    ASSERT_EQ(open_page(page).status, 200);
    ASSERT_TRUE(payment.wait_for_deliveries([](const auto& d) { return !d.empty(); }));
    EXPECT_EQ(payment.deliveries().front().status, 503);
    api->set_ready(true);
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(me("noa")["plan"], "paid");
}

TEST_F(BillingTest, PortalAndProviderFailures) {
    EXPECT_EQ(error_of(call("POST", "/api/portal", "olga")), "no_customer");
    // A checkout begun but never paid leaves a customer, not a subscription.
    ASSERT_EQ(call("POST", "/api/checkout", "olga").status, 200);
    ASSERT_EQ(call("POST", "/api/checkout", "olga").status, 200);
    EXPECT_EQ(payment.requests("/v1/customers").size(), 1u);
    const auto r = call("POST", "/api/portal", "olga");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_of(r), "no_customer");

    payment.script("/v1/checkout/sessions",
                   standin::Response::json(500, R"({"error":{"type":"api_error"}})"));
    auto failed = call("POST", "/api/checkout", "olga");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(error_of(failed), "billing_provider_error");
    config.stripe_secret_key = "sk_test_wrong";
    start();
    EXPECT_EQ(error_of(call("POST", "/api/checkout", "pia")), "billing_provider_error");
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM accounts WHERE stripe_customer IS NOT NULL"), 1);
}

TEST_F(BillingTest, TheAppsClientGetsThePages) {
    User user;
    user.uid = "quinn";
    user.id_token = token("quinn");
    user.expires_at = static_cast<double>(std::time(nullptr)) + 3000;
    ApiClient client(user, url());
    try {
        client.portal_url();
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_TRUE(e.is("no_customer")) << e.what();
    }
    const auto page = client.checkout_url();
    EXPECT_TRUE(page.starts_with(payment.url() + "/c/pay?session=cs_test_")) << page;
    deliver_to_server();
    ASSERT_EQ(open_page(page).status, 200);
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(client.me()["plan"], "paid");
    EXPECT_TRUE(client.portal_url().starts_with(payment.url() + "/p/session?id=bps_"));
    try {
        client.checkout_url();
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_TRUE(e.is("already_subscribed")) << e.what();
    }
}

}  // namespace
}  // namespace norvale::test
