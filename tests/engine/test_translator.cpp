// Both caption translators on a loop thread: through the backend stand-in and
// against the Chat Completions stand-in, over loopback TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <mutex>

#include "engine/chat_request.h"
#include "engine/translator.h"
#include "net/endpoints.h"
#include "net/loop.h"
#include "standin/openai_chat.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/loop_runner.h"

using namespace norvale;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using standin::BackendStandin;
using standin::OpenAIChatStandin;

namespace {

const std::string PROMPT_KO_EN =
    "You are a live subtitle translator. Translate the speaker's 한국어 speech into natural, "
    "concise spoken English suitable for on-screen captions. Output ONLY the translation with no "
    "quotes, notes, or explanations. Be brief: drop fillers and repetitions so the caption fits on "
    "screen; never add content. Keep names and numbers as-is. If the input is empty or "
    "unintelligible, output an empty string.";

boost::asio::awaitable<void> tick(std::shared_ptr<std::atomic<int>> ticks) {
    for (;;) {
        co_await net::sleep_for(std::chrono::milliseconds(20));
        ++*ticks;
    }
}

template <class T>
std::string failure_of(net::LoopThread& loop, T& translator, const std::string& text) {
    try {
        test::run_on(loop, translator.translate(text));
    } catch (...) {
        return failure_text(std::current_exception());  // as the status line words it
    }
    return "(no failure)";
}

class ServerTranslatorTest : public test::BackendTest {
  protected:
    std::string translate(const std::string& text) {
        return test::run_on(loop, tr.translate(text));
    }

    net::LoopThread loop{"caption-pipeline"};
    ServerTranslator tr{client(user), "ko", "en"};
};

TEST_F(ServerTranslatorTest, SendsTheLastThreePairsOldestFirst) {
    for (const char* text : {"one", "two", "three", "four"}) translate(text);
    EXPECT_EQ(translate("five"), "[en] five");

    const auto sent = backend.requests("/api/translate");
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(json::parse(sent[0].body)["history"], json::array());
    EXPECT_EQ(json::parse(sent[4].body),
              (json{{"text", "five"},
                    {"source", "ko"},
                    {"target", "en"},
                    {"history", json::array({json::array({"two", "[en] two"}),
                                             json::array({"three", "[en] three"}),
                                             json::array({"four", "[en] four"})})}}));
    EXPECT_EQ(tr.history().size(), 3u);
    EXPECT_EQ(tr.history().back(), (TranslationPair{"five", "[en] five"}));
}

TEST_F(ServerTranslatorTest, EmptyAnswersAndFailuresLeaveTheHistory) {
    translate("one");
    backend.script("/api/translate", standin::Response::json(200, R"({"translation":"  "})"));
    EXPECT_EQ(translate("two"), "");
    backend.script("/api/translate", BackendStandin::error("translate_provider_error", 502));
    EXPECT_EQ(failure_of(loop, tr, "three"), API_ERROR_MESSAGES().at("translate_provider_error"));
    EXPECT_EQ(tr.history(), (std::vector<TranslationPair>{{"one", "[en] one"}}));
}

TEST_F(ServerTranslatorTest, TheLoopRunsOnWhileTheBackendAnswers) {
    backend.delay("/api/translate", std::chrono::milliseconds(400));
    auto ticks = std::make_shared<std::atomic<int>>(0);
    boost::asio::co_spawn(loop.executor(), tick(ticks), boost::asio::detached);
    EXPECT_EQ(translate("slow"), "[en] slow");
    EXPECT_GE(ticks->load(), 5);
}

TEST_F(ServerTranslatorTest, TenTranslationsUseOneConnection) {
    const auto before = server.accepted_connections();
    for (int i = 0; i < 10; ++i) translate("sentence " + std::to_string(i));
    EXPECT_EQ(backend.requests("/api/translate").size(), 10u);
    EXPECT_EQ(server.accepted_connections() - before, 1u);
}

std::shared_ptr<const Glossary> church_glossary() {
    Glossary g;
    GlossarySkips skips;
    g.add({"노르베일", false, {{"en", "Norvale"}, {"ja", "ノルヴェイル"}}}, skips);
    g.add({"은혜교회", false, {{"ja", "恵み教会"}}}, skips);
    g.add({"김목사", true, {}}, skips);
    return std::make_shared<const Glossary>(std::move(g));
}

TEST_F(ServerTranslatorTest, SendsOnlyTheGlossaryEntriesInTheTextForItsTarget) {
    tr.set_glossary(church_glossary());
    // 은혜교회 has no English rendering; 김목사 is kept as is.
    EXPECT_EQ(translate("노르베일 은혜교회의 김목사입니다"),
              "[en] Norvale 은혜교회의 김목사입니다");
    EXPECT_EQ(translate("안녕하세요"), "[en] 안녕하세요");
    const auto sent = backend.requests("/api/translate");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0].body)["glossary"],
              json::parse(R"([{"term":"노르베일","rendering":"Norvale"},)"
                          R"({"term":"김목사","rendering":"김목사"}])"));
    EXPECT_FALSE(json::parse(sent[1].body).contains("glossary"));  // no entry in that text
}

class ChatTranslatorTest : public ::testing::Test {
  protected:
    std::string translate(Translator& tr, const std::string& text) {
        return test::run_on(loop, tr.translate(text));
    }

    standin::Server server;
    OpenAIChatStandin chat{server};
    test::ScopedEnv url{net::OPENAI_CHAT_URL_ENV, chat.url().c_str()};
    net::LoopThread loop{"caption-pipeline"};
};

TEST_F(ChatTranslatorTest, RequestBodyWithPromptHistoryAndTheDefaultModel) {
    chat.require_key("sk-test-1234");
    Translator tr("sk-test-1234", "gpt-4.1-nano", "ko", "en");
    EXPECT_EQ(Translator::endpoint(), chat.url() + "/v1/chat/completions");
    EXPECT_EQ(tr.system_prompt(), PROMPT_KO_EN);
    chat.script(OpenAIChatStandin::answer("\n  Good morning.  \n"));
    EXPECT_EQ(translate(tr, "좋은 아침"), "Good morning.");
    EXPECT_EQ(translate(tr, "감사합니다"), "[chat] 감사합니다");

    const auto sent = chat.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer sk-test-1234");
    const auto expected = ojson{{"model", "gpt-4.1-nano"},
                                {"messages",
                                 {{{"role", "system"}, {"content", PROMPT_KO_EN}},
                                  {{"role", "user"}, {"content", "좋은 아침"}},
                                  {{"role", "assistant"}, {"content", "Good morning."}},
                                  {{"role", "user"}, {"content", "감사합니다"}}}},
                                {"temperature", 0.2},
                                {"max_tokens", 300},
                                {"stream", true}};
    EXPECT_EQ(sent[1].body, expected.dump());  // key order too
}

TEST_F(ChatTranslatorTest, ThePromptCarriesTheEntriesInTheTextRenderedAsListed) {
    Translator tr("sk-test", "gpt-4.1-nano", "ko", "ja");
    tr.set_glossary(church_glossary());
    // The stand-in follows the prompt's glossary lines, as a model told so would.
    EXPECT_EQ(translate(tr, "은혜교회에 오신 것을 환영합니다"),
              "[chat] 恵み教会에 오신 것을 환영합니다");
    EXPECT_EQ(translate(tr, "오늘 날씨"), "[chat] 오늘 날씨");
    const auto bodies = chat.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const std::string prompt = bodies[0]["messages"][0]["content"];
    const std::string base =
        "You are a live subtitle translator. Translate the speaker's 한국어 speech into natural, "
        "concise spoken 日本語";
    EXPECT_TRUE(prompt.starts_with(base)) << prompt;
    EXPECT_TRUE(
        prompt.ends_with("output an empty string. Glossary: wherever a term on the left "
                         "of an arrow occurs, write it exactly as given on the right, "
                         "never translated otherwise:\n- 은혜교회 → 恵み教会"))
        << prompt;
    // Nothing of the glossary when no entry occurs: the usual prompt.
    const std::string plain = bodies[1]["messages"][0]["content"];
    EXPECT_EQ(plain.find("Glossary"), std::string::npos);
}

TEST_F(ChatTranslatorTest, Gpt5ModelsGetTheirOwnParameters) {
    Translator tr("k", "gpt-5-mini", "xx", "ja");
    const auto body = ojson::parse(tr.request_body("hi"));
    EXPECT_EQ(body["max_completion_tokens"], 300);
    EXPECT_EQ(body["reasoning_effort"], "minimal");
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("max_tokens"));
    // A code outside the language table stands in the prompt as it is.
    EXPECT_NE(tr.system_prompt().find("Translate the speaker's xx speech into natural, concise "
                                      "spoken 日本語 suitable"),
              std::string::npos);
    EXPECT_EQ(Translator("k", "gpt-4o", "ko", "en").request_body("hi").find("reasoning_effort"),
              std::string::npos);
}

TEST_F(ChatTranslatorTest, HistoryKeepsThreePairsAndSkipsEmptyAndFailedCalls) {
    Translator tr("k", "gpt-4.1-nano", "ko", "en");
    for (const char* text : {"a", "b", "c", "d"}) translate(tr, text);
    chat.script(OpenAIChatStandin::answer(""));
    EXPECT_EQ(translate(tr, "e"), "");
    chat.script(OpenAIChatStandin::answer(std::nullopt));
    EXPECT_EQ(translate(tr, "f"), "");
    chat.script(OpenAIChatStandin::error(429, "Rate limit reached for gpt-4.1-nano.", "requests",
                                         "rate_limit_exceeded"));
    EXPECT_EQ(failure_of(loop, tr, "g"), "OpenAI error 429: Rate limit reached for gpt-4.1-nano.");
    chat.script(OpenAIChatStandin::no_choices());
    EXPECT_EQ(failure_of(loop, tr, "h"), "OpenAI answer has no choices");
    EXPECT_EQ(tr.history(), (std::vector<TranslationPair>{
                                {"b", "[chat] b"}, {"c", "[chat] c"}, {"d", "[chat] d"}}));
    const auto last = chat.bodies().back()["messages"];
    ASSERT_EQ(last.size(), 8u);  // system, three pairs, the text
    EXPECT_EQ(last[1]["content"], "b");
    EXPECT_EQ(last[7]["content"], "h");
}

TEST_F(ChatTranslatorTest, RefusedKeyAndTransportFailuresCarryTheirMessage) {
    chat.require_key("right");
    Translator wrong("wrong", "gpt-4.1-nano", "ko", "en");
    EXPECT_EQ(failure_of(loop, wrong, "x"), "OpenAI error 401: Incorrect API key provided.");
    standin::Response drop;
    drop.drop = true;
    chat.script(drop);
    Translator tr("right", "gpt-4.1-nano", "ko", "en");
    EXPECT_EQ(failure_of(loop, tr, "x").rfind("OpenAI connection error: ", 0), 0u);
    EXPECT_TRUE(tr.history().empty());
}

TEST_F(ChatTranslatorTest, AStreamedAnswerGrowsUntilItIsWholeAndABrokenOneIsNoTranslation) {
    chat.stream_timing(std::chrono::milliseconds(30), std::chrono::milliseconds(5));
    Translator tr("k", "gpt-4.1-nano", "ko", "en");
    std::mutex mutex;
    std::vector<std::string> seen;
    tr.on_growth([&](const std::string& text) {
        std::lock_guard lock(mutex);
        seen.push_back(text);
    });
    EXPECT_EQ(translate(tr, "하나 둘 셋"), "[chat] 하나 둘 셋");
    {
        std::lock_guard lock(mutex);
        // One growth a token, each the one before with more after it.
        EXPECT_EQ(seen, (std::vector<std::string>{"[chat]", "[chat] 하나", "[chat] 하나 둘",
                                                  "[chat] 하나 둘 셋"}));
        seen.clear();
    }
    // Broken off half-way: a connection failure, so nothing is remembered as said.
    chat.script(OpenAIChatStandin::broken_stream("[chat] 넷 다섯"));
    EXPECT_EQ(failure_of(loop, tr, "넷 다섯 여섯").rfind("OpenAI connection error: ", 0), 0u);
    ASSERT_EQ(tr.history().size(), 1u);
    EXPECT_EQ(tr.history().back().second, "[chat] 하나 둘 셋");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"[chat]", "[chat] 넷", "[chat] 넷 다섯"}));
}

TEST(ChatStream, ReadsTheDeltasAndTheirEnd) {
    struct Case {
        const char* name;
        std::string stream;
        std::string text;
        bool done;
        const char* failure;  // nullptr: none
    };
    const std::string role =
        R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
        "\n\n";
    auto piece = [](const char* text) {
        return std::string(R"(data: {"choices":[{"index":0,"delta":{"content":")") + text +
               "\"}}]}\n\n";
    };
    const std::string done = "data: [DONE]\n\n";
    const std::vector<Case> cases = {
        {"whole", role + piece("Good") + piece(" morning.") + done, "Good morning.", true, nullptr},
        {"usage chunk without choices",
         role + piece("Hi") +
             R"(data: {"choices":[],"usage":{}})"
             "\n\n" +
             done,
         "Hi", true, nullptr},
        {"broken off", role + piece("Hal"), "Hal", false, nullptr},
        {"nothing after the end", role + piece("A") + done + piece("B"), "A", true, nullptr},
        {"error event",
         role + R"(data: {"error":{"message":"The server had an error."}})"
                "\n\n",
         "", false, "OpenAI error: The server had an error."},
        {"not JSON", "data: {oops\n\n", "", false, "OpenAI stream chunk is not JSON"},
    };
    for (const auto& c : cases) {
        ChatStream stream;
        try {
            for (char ch : c.stream) stream.feed(std::string_view(&ch, 1));
            EXPECT_EQ(c.failure, nullptr) << c.name;
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.failure, nullptr) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.failure) << c.name;
        }
        EXPECT_EQ(stream.text(), c.text) << c.name;
        EXPECT_EQ(stream.done(), c.done) << c.name;
    }
}

TEST_F(ChatTranslatorTest, TenTranslationsUseOneConnection) {
    Translator tr("k", "gpt-4.1-nano", "ko", "en");
    for (int i = 0; i < 10; ++i) translate(tr, "s" + std::to_string(i));
    EXPECT_EQ(chat.requests().size(), 10u);
    EXPECT_EQ(server.accepted_connections(), 1u);
}

}  // namespace
