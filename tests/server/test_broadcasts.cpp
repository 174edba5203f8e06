// Broadcasts against a real PostgreSQL: codes that stay until renewed, captions
// numbered by the publisher (none lost, none stored twice), the announcement
// every instance listens to, the bounds of a broadcaster; and the
// broadcaster's routes over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <set>

#include "server/broadcasts.h"
#include "tests/server/server_fixture.h"

namespace norvale::server {
namespace {

using json = nlohmann::json;

TEST(BroadcastCode, HoldsAHundredAndTwentyEightRandomBitsInBase64url) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto code = new_broadcast_code();
        EXPECT_TRUE(looks_like_code(code)) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 200u);
    for (const std::string bad :
         {"", "short", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA/A",
          "AAAAAAAAAAAAAAAAAAAA=A", "AAAAAAAAAAAAAAAAAAAA'A"})
        EXPECT_FALSE(looks_like_code(bad)) << bad;
}

class BroadcastStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORVALE_NEED_DATABASE(tdb);
        db = std::make_unique<Database>(tdb.url(), 4);
        db->with([](pqxx::connection_base& c) { migrate(c); });
        config.broadcast_keep = 5;
        config.broadcast_burst = 1000;  // the rate has a test of its own
        store = std::make_unique<BroadcastStore>(*db, config);
    }

    PublishResult line(const std::string& uid, long long seq, const std::string& lang = "en") {
        return store
            ->publish(uid, seq, lang, CaptionKind::line, "{\"n\":" + std::to_string(seq) + "}")
            .result;
    }

    test::TestDatabase tdb;
    ServerConfig config;
    std::unique_ptr<Database> db;
    std::unique_ptr<BroadcastStore> store;
};

TEST_F(BroadcastStoreTest, CodeStaysUntilRenewedAndTheOldOneFindsNothing) {
    const auto first = store->of_user("alice");
    EXPECT_EQ(store->of_user("alice").code, first.code);
    EXPECT_NE(store->of_user("bob").code, first.code);
    ASSERT_TRUE(store->by_code(first.code));
    EXPECT_EQ(store->by_code(first.code)->uid, "alice");

    const auto renewed = store->renew("alice");
    EXPECT_EQ(renewed.id, first.id);
    EXPECT_NE(renewed.code, first.code);
    EXPECT_FALSE(store->by_code(first.code));
    EXPECT_EQ(store->by_code(renewed.code)->uid, "alice");
    // A store of another instance (a fresh object, same database) agrees.
    BroadcastStore other(*db, config);
    EXPECT_EQ(other.of_user("alice").code, renewed.code);
}

TEST_F(BroadcastStoreTest, SequenceStoresEachCaptionOnce) {
    store->of_user("alice");
    struct Step {
        long long seq;
        PublishResult expected;
        long long last_after;
    };
    const Step steps[] = {
        {1, PublishResult::stored, 1},   {2, PublishResult::stored, 2},
        {2, PublishResult::repeated, 2},  // a publisher that resends after a reconnect
        {1, PublishResult::repeated, 2}, {4, PublishResult::gap, 2},
        {3, PublishResult::stored, 3},   {4, PublishResult::stored, 4},
    };
    for (const auto& s : steps) {
        const auto out = store->publish("alice", s.seq, "en", CaptionKind::line, "{}");
        EXPECT_EQ(out.result, s.expected) << "seq " << s.seq;
        EXPECT_EQ(out.last_seq, s.last_after) << "seq " << s.seq;
    }
    const auto b = store->of_user("alice");
    const auto kept = store->after(b.id, 0, "en", 100);
    ASSERT_EQ(kept.size(), 4u);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].seq, static_cast<long long>(i + 1));
    EXPECT_TRUE(b.live);
}

TEST_F(BroadcastStoreTest, CatchUpIsPerLanguageWithEndsAndPrunedToTheBound) {
    const auto b = store->of_user("alice");
    long long seq = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(line("alice", ++seq, "en"), PublishResult::stored);
        ASSERT_EQ(line("alice", ++seq, "ko"), PublishResult::stored);
    }
    ASSERT_EQ(store->publish("alice", ++seq, "", CaptionKind::end, "{}").result,
              PublishResult::stored);
    EXPECT_FALSE(store->of_user("alice").live);
    // Nine stored, five kept: seqs 5..9.
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM broadcast_captions"), 5);
    std::vector<long long> en;
    for (const auto& c : store->after(b.id, 0, "en", 100)) en.push_back(c.seq);
    EXPECT_EQ(en, (std::vector<long long>{5, 7, 9}));
    std::vector<long long> ko_after_6;
    for (const auto& c : store->after(b.id, 6, "ko", 100)) ko_after_6.push_back(c.seq);
    EXPECT_EQ(ko_after_6, (std::vector<long long>{8, 9}));
    EXPECT_EQ(store->after(b.id, 0, "en", 2).size(), 2u);
    // Another broadcast's captions are its own.
    const auto other = store->of_user("bob");
    EXPECT_TRUE(store->after(other.id, 0, "en", 100).empty());
}

TEST_F(BroadcastStoreTest, StoredCaptionsAndRenewalsAreAnnounced) {
    const auto b = store->of_user("alice");
    pqxx::connection listener(tdb.url());
    struct Receiver : pqxx::notification_receiver {
        using pqxx::notification_receiver::notification_receiver;
        std::vector<std::string> got;
        void operator()(const std::string& payload, int) override { got.push_back(payload); }
    } receiver(listener, BROADCAST_CHANNEL);
    line("alice", 1);
    line("alice", 1);  // a repeat is not announced again
    line("alice", 3);  // nor a gap
    line("alice", 2);
    store->renew("alice");
    const auto id = std::to_string(b.id);
    for (int i = 0; i < 50 && receiver.got.size() < 3; ++i) listener.await_notification(0, 100000);
    EXPECT_EQ(receiver.got, (std::vector<std::string>{id + " 1", id + " 2", id + " renew"}));
}

TEST_F(BroadcastStoreTest, CaptionsPerSecondHoldAcrossStores) {
    config.broadcast_burst = 3;
    config.broadcast_captions_per_sec = 0.001;  // nothing refills during the test
    store->of_user("alice");
    BroadcastStore other(*db, config);  // a second instance draws from the same bucket
    EXPECT_EQ(line("alice", 1), PublishResult::stored);
    EXPECT_EQ(other.publish("alice", 2, "en", CaptionKind::line, "{}").result,
              PublishResult::stored);
    EXPECT_EQ(line("alice", 3), PublishResult::stored);
    const auto refused = other.publish("alice", 4, "en", CaptionKind::line, "{}");
    EXPECT_EQ(refused.result, PublishResult::rate_limited);
    EXPECT_EQ(refused.last_seq, 3);
    // A refused caption is not stored: the publisher sends it again later.
    EXPECT_EQ(tdb.value<long long>("SELECT max(seq) FROM broadcast_captions"), 3);
}

class BroadcastRoutesTest : public test::ServerTest {
  protected:
    net::HttpResponse publish(const std::string& uid, const json& body) {
        return call("POST", "/api/broadcast/captions", uid, body.dump());
    }
    static json caption(long long seq, const std::string& kind = "line",
                        const std::string& lang = "en", std::size_t text_bytes = 5) {
        json c{{"seq", seq}, {"kind", kind}, {"lang", lang}};
        c["source"] = std::string(text_bytes, 's');
        c["translated"] = "t";
        c["text"] = std::string(text_bytes, 'p');
        return c;
    }
};

TEST_F(BroadcastRoutesTest, CodeWithTheUsersTokenRenewedOnRequest) {
    EXPECT_EQ(call("GET", "/api/broadcast", "").status, 401);
    const auto first = body_of(call("GET", "/api/broadcast", "alice"));
    ASSERT_TRUE(first.contains("code"));
    const auto code = first["code"].get<std::string>();
    EXPECT_TRUE(server::looks_like_code(code));
    EXPECT_EQ(first["path"], "/v/" + code + "/");
    EXPECT_EQ(first["seq"], 0);
    EXPECT_EQ(body_of(call("GET", "/api/broadcast", "alice"))["code"], code);
    const auto renewed = body_of(call("POST", "/api/broadcast/renew", "alice"));
    EXPECT_NE(renewed["code"], code);
    EXPECT_EQ(body_of(call("GET", "/api/broadcast", "alice"))["code"], renewed["code"]);
}

TEST_F(BroadcastRoutesTest, PublishGoesOnFromTheLastStoredCaption) {
    auto r =
        publish("alice", {{"captions", {caption(1), caption(2, "partial"), caption(3, "clear")}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["seq"], 3);
    // After a reconnect the publisher resends 2 and 3 with 4: only 4 is new.
    r = publish("alice", {{"captions", {caption(2), caption(3), caption(4)}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["seq"], 4);
    EXPECT_EQ(body_of(call("GET", "/api/broadcast", "alice"))["seq"], 4);
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM broadcast_captions"), 4);
    EXPECT_EQ(tdb.value<std::string>("SELECT data FROM broadcast_captions WHERE seq = 2"),
              R"({"text":"ppppp"})");
}

TEST_F(BroadcastRoutesTest, RefusalsNameTheirCauseAndTheLastStoredCaption) {
    config.broadcast_max_caption_bytes = 100;
    config.broadcast_burst = 4;
    config.broadcast_captions_per_sec = 0.001;
    start();
    ASSERT_EQ(publish("alice", {{"captions", {caption(1)}}}).status, 200);
    const auto bobs = body_of(call("GET", "/api/broadcast", "bob"))["code"];
    struct Case {
        const char* name;
        json body;
        int status;
        const char* error;
    };
    json batch = json::array();
    for (int i = 0; i <= 64; ++i) batch.push_back(caption(2 + i));
    json no_text = caption(2);
    no_text.erase("translated");
    const Case cases[] = {
        {"another user's broadcast",
         {{"code", bobs}, {"captions", {caption(2)}}},
         403,
         "not_your_broadcast"},
        {"a code that is no one's",
         {{"code", "AAAAAAAAAAAAAAAAAAAAAA"}, {"captions", {caption(2)}}},
         403,
         "not_your_broadcast"},
        {"a caption beyond the bytes",
         {{"captions", {caption(2, "line", "en", 101)}}},
         413,
         "caption_too_large"},
        {"a partial beyond the bytes",
         {{"captions", {caption(2, "partial", "en", 101)}}},
         413,
         "caption_too_large"},
        {"a language we don't have",
         {{"captions", {caption(2, "line", "xx")}}},
         400,
         "bad_language"},
        {"a kind we don't have", {{"captions", {caption(2, "shout")}}}, 400, "bad_request"},
        {"a line without its translation", {{"captions", {no_text}}}, 400, "bad_request"},
        {"a gap in the numbers", {{"captions", {caption(5)}}}, 409, "sequence_gap"},
        {"too many in one request", {{"captions", batch}}, 413, "too_large"},
        {"no captions at all", json::object(), 400, "bad_request"},
    };
    for (const auto& c : cases) {
        const auto r = publish("alice", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(error_of(r), c.error) << c.name;
        // Refusals of one caption tell where the publisher stands.
        if (const auto b = body_of(r); b.contains("seq")) {
            EXPECT_EQ(b["seq"], 1) << c.name;
        }
    }
    // Nothing refused was stored; then the bucket: three more, the fourth refused.
    EXPECT_EQ(tdb.value<int>("SELECT count(*) FROM broadcast_captions"), 1);
    const auto r =
        publish("alice", {{"captions", {caption(2), caption(3), caption(4), caption(5)}}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(error_of(r), "rate_limited");
    EXPECT_EQ(body_of(r)["seq"], 4);
    EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "1");
}

}  // namespace
}  // namespace norvale::server
