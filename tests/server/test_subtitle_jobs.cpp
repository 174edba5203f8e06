// Paid subtitle jobs on norvale-server: a one-off checkout at the price per
// language-minute, paid only through the provider's webhook, and translation
// only for the owner's paid job, its languages and as many lines as it paid for.

#include "tests/server/billing_fixture.h"

#include <map>

#include "account/api.h"
#include "engine/chat_request.h"
#include "server/subtitle_jobs.h"

namespace norvale::test {
namespace {

using json = nlohmann::json;

class SubtitleJobTest : public BillingTest {
  protected:
    // A checkout for `uid`: its job id and page.
    std::pair<std::string, std::string> checkout(const std::string& uid, const json& request) {
        const auto r = call("POST", "/api/subtitle-checkout", uid, request.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const auto b = body_of(r);
        return {b.value("jobId", ""), b.value("url", "")};
    }
    // A job of `uid` paid through the provider's page and webhook.
    std::string paid_job(const std::string& uid, int minutes, const json& languages) {
        deliver_to_server();
        const auto [id, page] = checkout(uid, {{"minutes", minutes}, {"languages", languages}});
        EXPECT_TRUE(payment.pay(page.substr(page.find("session=") + 8)));
        EXPECT_TRUE(all_delivered());
        return id;
    }
    net::HttpResponse translate(const std::string& uid, const json& job_id, const std::string& lang,
                                const json& lines) {
        return call(
            "POST", "/api/subtitle-translate", uid,
            json{{"jobId", job_id}, {"lang", lang}, {"source", "ko"}, {"lines", lines}}.dump());
    }
    static json numbered(int from, int to) {
        json lines = json::object();
        for (int i = from; i <= to; ++i) lines[std::to_string(i)] = "문장 " + std::to_string(i);
        return lines;
    }
};

TEST_F(SubtitleJobTest, AJobIsPaidThroughTheWebhookAndThenTranslated) {
    const auto [id, page] = checkout("rosa", {{"minutes", 2}, {"languages", {"en", "ja"}}});
    EXPECT_TRUE(server::is_job_id(id)) << id;
    auto form = std::map<std::string, std::string>();
    for (auto& [k, v] : net::parse_form(payment.requests("/v1/checkout/sessions").at(0).body))
        form[k] = v;
    EXPECT_EQ(form["mode"], "payment");
    EXPECT_EQ(form["line_items[0][price_data][unit_amount]"], "50");
    EXPECT_EQ(form["line_items[0][price_data][currency]"], "usd");
    EXPECT_EQ(form["line_items[0][quantity]"], "4");
    EXPECT_EQ(form["metadata[job_id]"], id);
    EXPECT_EQ(form["client_reference_id"], "rosa");
    EXPECT_EQ(payment.session(page.substr(page.find("session=") + 8)).value()["amount_total"], 200);

    User user;
    user.uid = "rosa";
    user.id_token = token("rosa");
    user.expires_at = static_cast<double>(std::time(nullptr)) + 3000;
    ApiClient client(user, url());
    EXPECT_EQ(client.call("GET", "/api/subtitle-job?id=" + id, std::nullopt)["paid"], false);
    // The page completes, but only the webhook marks the job paid.
    net::HttpRequest open;
    open.url = page;
    ASSERT_EQ(net::perform(open).status, 200);
    EXPECT_EQ(client.call("GET", "/api/subtitle-job?id=" + id, std::nullopt)["paid"], false);
    deliver_to_server();
    ASSERT_TRUE(all_delivered());
    EXPECT_EQ(client.call("GET", "/api/subtitle-job?id=" + id, std::nullopt)["paid"], true);
    EXPECT_EQ(me("rosa")["plan"], "free");  // a one-off payment is no subscription

    const auto answer = client.call(
        "POST", "/api/subtitle-translate",
        json{{"jobId", id}, {"lang", "en"}, {"source", "ko"}, {"lines", numbered(41, 43)}},
        std::chrono::seconds(180));
    EXPECT_EQ(answer["lines"],
              (json{{"41", "[chat] 문장 41"}, {"42", "[chat] 문장 42"}, {"43", "[chat] 문장 43"}}));
    // Each line goes through /api/translate's request, the batch's earlier
    // lines as its history.
    ASSERT_EQ(chat.bodies().size(), 3u);
    EXPECT_EQ(
        chat.bodies()[1].dump(),
        nlohmann::ordered_json::parse(chat_request_body("gpt-4.1-nano", "ko", "en",
                                                        {{"문장 41", "[chat] 문장 41"}}, "문장 42"))
            .dump());
}

TEST_F(SubtitleJobTest, AbuseIsRefusedAndTranslatesNothing) {
    const auto job = paid_job("sam", 1, {"en"});
    const auto unpaid = checkout("sam", {{"minutes", 5}, {"languages", {"en"}}}).first;
    const auto others = paid_job("tia", 1, {"en"});
    ASSERT_EQ(translate("sam", job, "en", numbered(1, 20)).status, 200);
    const auto before = chat.requests().size();
    struct Case {
        const char* name;
        std::string uid;
        json job_id;
        std::string lang;
        json lines;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another user's job", "sam", others, "en", numbered(1, 2), 404, "job_not_found"},
        {"an unpaid job", "sam", unpaid, "en", numbered(1, 2), 402, "payment_required"},
        {"a language not paid for", "sam", job, "ja", numbered(1, 2), 403, "language_not_paid"},
        {"a line past what a minute holds", "sam", job, "en", {{"31", "x"}}, 403, "too_many_lines"},
        {"a batch reaching past the paid lines", "sam", job, "en", numbered(21, 31), 403,
         "too_many_lines"},
        {"a batch over 40 lines", "sam", job, "en", numbered(1, 41), 413, "too_large"},
        {"a job id that is a number", "sam", 12, "en", numbered(1, 2), 400, "bad_request"},
        {"a job id that is not an id", "sam", "12", "en", numbered(1, 2), 400, "bad_request"},
        {"a job id with SQL in it", "sam", "' OR '1'='1", "en", numbered(1, 2), 400, "bad_request"},
        {"a job id one character too long", "sam", job + "0", "en", numbered(1, 2), 400,
         "bad_request"},
        {"a line key that is not a position", "sam", job, "en", {{"0x1", "x"}}, 400, "bad_request"},
    };
    for (const auto& c : cases) {
        const auto r = translate(c.uid, c.job_id, c.lang, c.lines);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(error_of(r), c.error) << c.name;
    }
    EXPECT_EQ(chat.requests().size(), before);
    // What is left of the paid lines still translates.
    EXPECT_EQ(translate("sam", job, "en", numbered(21, 30)).status, 200);
    EXPECT_EQ(error_of(translate("sam", job, "en", numbered(30, 30))), "too_many_lines");

    EXPECT_EQ(error_of(call("GET", "/api/subtitle-job?id=" + others, "sam")), "job_not_found");
    EXPECT_EQ(error_of(call("GET", "/api/subtitle-job?id=abc", "sam")), "bad_request");
    EXPECT_EQ(error_of(call("GET", "/api/subtitle-job", "sam")), "bad_request");
}

TEST_F(SubtitleJobTest, BadCheckoutsAndPaymentsChangeNothing) {
    const std::vector<json> requests = {
        {{"minutes", 0}, {"languages", {"en"}}},
        {{"minutes", 24 * 60 + 1}, {"languages", {"en"}}},
        {{"minutes", "5"}, {"languages", {"en"}}},
        {{"minutes", 5}, {"languages", json::array()}},
        {{"minutes", 5}, {"languages", {"xx"}}},
        {{"minutes", 5}, {"languages", {"en", "en"}}},
        {{"languages", {"en"}}},
    };
    for (const auto& r : requests)
        EXPECT_EQ(error_of(call("POST", "/api/subtitle-checkout", "uma", r.dump())), "bad_request")
            << r.dump();
    EXPECT_TRUE(payment.requests("/v1/checkout/sessions").empty());

    // A signed payment of another amount does not pay the job.
    const auto [id, page] = checkout("uma", {{"minutes", 3}, {"languages", {"de"}}});
    ASSERT_EQ(deliver(event("evt_u1", "checkout.session.completed", now(),
                            {{"id", "cs_x"},
                             {"mode", "payment"},
                             {"payment_status", "paid"},
                             {"client_reference_id", "uma"},
                             {"amount_total", 50},
                             {"metadata", {{"job_id", id}}}}))
                  .status,
              200);
    EXPECT_EQ(body_of(call("GET", "/api/subtitle-job?id=" + id, "uma"))["paid"], false);
    EXPECT_EQ(tdb.value<std::string>("SELECT outcome FROM billing_events"), "unmatched");
}

}  // namespace
}  // namespace norvale::test
