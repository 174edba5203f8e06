#include "server/billing_store.h"

#include <pqxx/pqxx>

#include <algorithm>
#include <cstdint>

#include "server/subtitle_jobs.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;

constexpr std::size_t MAX_ID = 255;

// What one event says about one subscription.
struct SubscriptionState {
    std::string id;
    std::string customer;
    std::string uid_hint;  // our uid in the object's metadata or reference
    std::string status;
    std::optional<std::int64_t> period_end;
    std::optional<std::int64_t> paid_period_end;  // an invoice paid up to here
};

// Later states of a subscription's life rank higher, so that of two states
// reported in the same second the further one wins.
int status_rank(const std::string& status) {
    if (status == "incomplete") return 0;
    if (status == "trialing") return 1;
    if (status == "canceled" || status == "incomplete_expired") return 3;
    return 2;  // active, past_due, unpaid, paused
}

std::string text(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    const auto& s = it->get_ref<const std::string&>();
    return s.size() <= MAX_ID ? s : std::string{};
}

// A reference that the provider sends as an id or, expanded, as the object.
std::string id_of(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_object()) return text(*it, "id");
    return text(object, name);
}

std::optional<std::int64_t> number(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

const json& member(const json& object, const char* name) {
    static const json empty = json::object();
    const auto it = object.find(name);
    return it != object.end() && it->is_object() ? *it : empty;
}

std::string metadata_uid(const json& object) {
    return text(member(object, "metadata"), "uid");
}

// The current period's end: on the subscription (older API versions) or on its items.
std::optional<std::int64_t> subscription_period_end(const json& sub) {
    if (auto end = number(sub, "current_period_end")) return end;
    const auto& items = member(sub, "items");
    const auto data = items.find("data");
    std::optional<std::int64_t> out;
    if (data != items.end() && data->is_array())
        for (const auto& item : *data)
            if (item.is_object())
                if (auto end = number(item, "current_period_end"))
                    out = std::max(out.value_or(0), *end);
    return out;
}

std::optional<SubscriptionState> from_subscription(const json& sub, bool deleted) {
    SubscriptionState s;
    s.id = text(sub, "id");
    s.customer = id_of(sub, "customer");
    s.uid_hint = metadata_uid(sub);
    s.status = deleted ? "canceled" : text(sub, "status");
    s.period_end = subscription_period_end(sub);
    if (s.id.empty() || s.status.empty()) return std::nullopt;
    return s;
}

// A paid invoice of a subscription: the subscription is active and the
// period its lines cover is paid.
std::optional<SubscriptionState> from_invoice(const json& invoice) {
    SubscriptionState s;
    const auto& details = member(member(invoice, "parent"), "subscription_details");
    s.id = id_of(invoice, "subscription");
    if (s.id.empty()) s.id = id_of(details, "subscription");
    s.customer = id_of(invoice, "customer");
    s.uid_hint = metadata_uid(details);
    if (s.uid_hint.empty()) s.uid_hint = metadata_uid(member(invoice, "subscription_details"));
    s.status = "active";
    const auto& lines = member(invoice, "lines");
    const auto data = lines.find("data");
    if (data != lines.end() && data->is_array())
        for (const auto& line : *data)
            if (line.is_object())
                if (auto end = number(member(line, "period"), "end"))
                    s.paid_period_end = std::max(s.paid_period_end.value_or(0), *end);
    if (!s.paid_period_end) s.paid_period_end = number(invoice, "period_end");
    if (s.id.empty()) return std::nullopt;  // a one-off invoice
    return s;
}

std::optional<SubscriptionState> from_checkout(const json& session) {
    if (text(session, "mode") != "subscription") return std::nullopt;
    const auto payment = text(session, "payment_status");
    if (payment != "paid" && payment != "no_payment_required") return std::nullopt;
    SubscriptionState s;
    s.id = id_of(session, "subscription");
    s.customer = id_of(session, "customer");
    s.uid_hint = text(session, "client_reference_id");
    if (s.uid_hint.empty()) s.uid_hint = metadata_uid(session);
    s.status = "active";
    if (s.id.empty()) return std::nullopt;
    return s;
}

std::optional<SubscriptionState> state_of(const std::string& type, const json& object) {
    if (type == "customer.subscription.created" || type == "customer.subscription.updated")
        return from_subscription(object, false);
    if (type == "customer.subscription.deleted") return from_subscription(object, true);
    if (type == "invoice.paid") return from_invoice(object);
    if (type == "checkout.session.completed") return from_checkout(object);
    return std::nullopt;
}

// The account the state belongs to, locked for this transaction: by the
// provider's customer, else by the uid we put in its metadata.
std::optional<std::string> owner(pqxx::work& tx, const SubscriptionState& s) {
    if (!s.customer.empty()) {
        const auto r = tx.exec_params(
            "SELECT uid FROM accounts WHERE stripe_customer = $1 FOR UPDATE", s.customer);
        if (!r.empty()) return r[0][0].as<std::string>();
    }
    const auto known = tx.exec_params("SELECT uid FROM subscriptions WHERE id = $1", s.id);
    const std::string uid = !known.empty() ? known[0][0].as<std::string>() : s.uid_hint;
    if (uid.empty()) return std::nullopt;
    const auto r = tx.exec_params("SELECT uid FROM accounts WHERE uid = $1 FOR UPDATE", uid);
    if (r.empty()) return std::nullopt;
    return uid;
}

constexpr const char* UPSERT_SQL = R"(
INSERT INTO subscriptions (id, uid, status, status_rank, state_at, period_end)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (id) DO UPDATE SET
    status = excluded.status,
    status_rank = excluded.status_rank,
    state_at = excluded.state_at,
    period_end = COALESCE(excluded.period_end, subscriptions.period_end)
WHERE (excluded.state_at, excluded.status_rank) > (subscriptions.state_at, subscriptions.status_rank)
RETURNING 1)";

// A paid one-off checkout of a subtitle job: the job, its owner and the
// amount that must match the job's price.
struct JobPayment {
    std::string job_id, uid;
    std::int64_t amount = 0;
};

std::optional<JobPayment> job_payment(const std::string& type, const json& session) {
    if (type != "checkout.session.completed" || text(session, "mode") != "payment" ||
        text(session, "payment_status") != "paid")
        return std::nullopt;
    JobPayment p;
    p.job_id = text(member(session, "metadata"), "job_id");
    p.uid = text(session, "client_reference_id");
    if (p.uid.empty()) p.uid = metadata_uid(session);
    p.amount = number(session, "amount_total").value_or(-1);
    if (!is_job_id(p.job_id) || p.uid.empty()) return std::nullopt;
    return p;
}

}  // namespace

const char* outcome_text(EventOutcome outcome) {
    switch (outcome) {
        case EventOutcome::applied:
            return "applied";
        case EventOutcome::duplicate:
            return "duplicate";
        case EventOutcome::stale:
            return "stale";
        case EventOutcome::ignored:
            return "ignored";
        case EventOutcome::unmatched:
            return "unmatched";
    }
    return "";
}

BillingStore::BillingStore(Database& db, const ServerConfig& config) : db_(db), config_(config) {}

EventOutcome BillingStore::apply(const json& event) {
    if (!event.is_object()) throw BadEvent("not an object");
    const auto id = text(event, "id");
    const auto type = text(event, "type");
    const auto created = number(event, "created");
    const auto& data = member(event, "data");
    const auto object = data.find("object");
    if (id.empty() || type.empty() || !created || object == data.end() || !object->is_object())
        throw BadEvent("an event needs id, type, created and data.object");
    const auto state = state_of(type, *object);
    const auto payment = job_payment(type, *object);

    EventOutcome outcome = EventOutcome::ignored;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        // A concurrent delivery of the same id waits here until the first
        // commits, then finds it stored.
        const auto fresh = tx.exec_params(
            "INSERT INTO billing_events (id, type, created, outcome) VALUES ($1, $2, $3, '') "
            "ON CONFLICT DO NOTHING RETURNING 1",
            id, type, *created);
        if (fresh.empty()) {
            outcome = EventOutcome::duplicate;
            return;
        }
        outcome = EventOutcome::ignored;
        if (payment) {
            const bool paid = !tx.exec_params(
                                     "UPDATE subtitle_jobs SET paid = true WHERE id = $1::uuid "
                                     "AND uid = $2 AND amount_cents = $3 AND NOT paid RETURNING 1",
                                     payment->job_id, payment->uid, payment->amount)
                                   .empty();
            outcome = paid ? EventOutcome::applied : EventOutcome::unmatched;
        } else if (state) {
            const auto uid = owner(tx, *state);
            if (!uid) {
                outcome = EventOutcome::unmatched;
            } else {
                const bool changed =
                    !tx.exec_params(UPSERT_SQL, state->id, *uid, state->status,
                                    status_rank(state->status), *created, state->period_end)
                         .empty();
                const bool renewed = state->paid_period_end &&
                                     !tx.exec_params(
                                            "UPDATE subscriptions SET paid_through = $2 "
                                            "WHERE id = $1 AND paid_through < $2 RETURNING 1",
                                            state->id, *state->paid_period_end)
                                          .empty();
                const auto account = tx.exec_params(
                    "SELECT plan, coalesce(plan_source, ''), "
                    "EXISTS (SELECT 1 FROM subscriptions WHERE uid = $1 "
                    "        AND status IN ('active', 'trialing')) "
                    "FROM accounts WHERE uid = $1",
                    *uid);
                const bool paid = account[0][0].as<std::string>() == "paid";
                const auto source = account[0][1].as<std::string>();
                const bool subscribed = account[0][2].as<bool>();
                if (subscribed && !paid)
                    tx.exec_params(
                        "UPDATE accounts SET plan = 'paid', plan_source = 'billing', "
                        "remaining_sec = $2, period_end = NULL WHERE uid = $1",
                        *uid, config_.paid_allowance_sec);
                else if (subscribed && source == "billing" && renewed)
                    tx.exec_params("UPDATE accounts SET remaining_sec = $2 WHERE uid = $1", *uid,
                                   config_.paid_allowance_sec);
                else if (!subscribed && paid && source == "billing")
                    tx.exec_params(
                        "UPDATE accounts SET plan = 'free', plan_source = NULL, period_end = NULL, "
                        "remaining_sec = LEAST(remaining_sec, $2) WHERE uid = $1",
                        *uid, config_.free_allowance_sec);
                outcome = changed || renewed ? EventOutcome::applied : EventOutcome::stale;
            }
        }
        tx.exec_params("UPDATE billing_events SET outcome = $2 WHERE id = $1", id,
                       std::string(outcome_text(outcome)));
        tx.commit();
    });
    return outcome;
}

std::optional<std::string> BillingStore::customer(const std::string& uid) {
    std::optional<std::string> out;
    db_.with([&](pqxx::connection_base& c) {
        const auto r = pqxx::nontransaction(c).exec_params(
            "SELECT stripe_customer FROM accounts WHERE uid = $1 AND stripe_customer IS NOT NULL",
            uid);
        if (!r.empty()) out = r[0][0].as<std::string>();
    });
    return out;
}

std::string BillingStore::keep_customer(const std::string& uid, const std::string& customer) {
    std::string kept;
    db_.with([&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        tx.exec_params(
            "UPDATE accounts SET stripe_customer = $2 WHERE uid = $1 AND stripe_customer IS NULL",
            uid, customer);
        kept = tx.exec_params("SELECT stripe_customer FROM accounts WHERE uid = $1", uid)
                   .at(0)[0]
                   .as<std::string>();
        tx.commit();
    });
    return kept;
}

bool BillingStore::has_subscription(const std::string& uid) {
    bool out = false;
    db_.with([&](pqxx::connection_base& c) {
        out = pqxx::nontransaction(c)
                  .exec_params("SELECT EXISTS (SELECT 1 FROM subscriptions WHERE uid = $1)", uid)
                  .at(0)[0]
                  .as<bool>();
    });
    return out;
}

}  // namespace norvale::server
