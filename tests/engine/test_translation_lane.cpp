// Caption languages side by side on one loop, without sockets: a held
// translator holds up only its own language, which keeps one request out, a
// bounded queue and its merge rule; a cancelled lane reports nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "engine/translation_lane.h"
#include "net/loop.h"
#include "tests/support/loop_runner.h"

namespace norvale {
namespace {

namespace asio = boost::asio;
using test::run_on;
using Texts = std::vector<std::string>;

// Answers "[lang] text"; a held one waits for `gate` first, a failing one throws.
// Each request sets `asked`.
class ScriptedTranslator : public CaptionTranslator {
  public:
    enum class Mode { answer, held, fail };
    ScriptedTranslator(std::string lang, Mode mode, net::LoopEvent* gate, net::LoopEvent* asked,
                       Texts* requests)
        : CaptionTranslator(3),
          lang_(std::move(lang)),
          mode_(mode),
          gate_(gate),
          asked_(asked),
          requests_(requests) {}

    asio::awaitable<std::string> translate(std::string text) override {
        requests_->push_back(text);
        asked_->set();
        if (mode_ == Mode::held) co_await gate_->wait();
        if (mode_ == Mode::fail) throw std::runtime_error(lang_ + " refused");
        co_return "[" + lang_ + "] " + text;
    }

  private:
    std::string lang_;
    Mode mode_;
    net::LoopEvent* gate_;
    net::LoopEvent* asked_;
    Texts* requests_;
};

// Lanes on one loop, with what each was asked and what each reported, the
// translations of all of them in one list in arrival order ("lang:translation").
struct Lanes {
    explicit Lanes(const asio::any_io_executor& loop)
        : loop(loop), gate(loop), asked(loop), progress(loop) {}

    void add(const std::string& lang, ScriptedTranslator::Mode mode, LaneRules rules) {
        auto translator =
            std::make_unique<ScriptedTranslator>(lang, mode, &gate, &asked, &requests[lang]);
        lanes.push_back(std::make_unique<TranslationLane>(
            loop, lang, std::move(translator), rules,
            [this, lang](const std::string&, const std::string& translation) {
                arrived.push_back(lang + ":" + translation);
                progress.set();
            },
            [this, lang](std::exception_ptr) { ++failures[lang]; }));
        lanes.back()->start();
    }

    int count(const std::string& lang) const {
        return static_cast<int>(std::count_if(
            arrived.begin(), arrived.end(), [&](auto& a) { return a.rfind(lang + ":", 0) == 0; }));
    }
    // Waits on the loop until `lang` has `n` translations.
    asio::awaitable<void> until(const std::string& lang, int n) {
        while (count(lang) < n) {
            progress.clear();
            co_await progress.wait();
        }
    }
    asio::awaitable<void> all_ended() {
        for (auto& lane : lanes) co_await lane->wait_ended();
    }

    asio::any_io_executor loop;
    net::LoopEvent gate;
    net::LoopEvent asked;
    net::LoopEvent progress;
    std::map<std::string, Texts> requests;
    std::map<std::string, int> failures;
    Texts arrived;
    std::vector<std::unique_ptr<TranslationLane>> lanes;
};

TEST(TranslationLane, AHeldOrFailingLanguageHoldsUpNoOther) {
    net::LoopThread loop("test-loop");
    Lanes l(loop.executor());
    using M = ScriptedTranslator::Mode;
    run_on(loop, [&]() -> asio::awaitable<void> {
        l.add("en", M::answer, lane_rules(0));
        l.add("de", M::held, {.queue_bound = 3});
        l.add("fr", M::fail, {.queue_bound = EXTRA_LANG_QUEUE_MAX});
        l.add("it", M::fail, lane_rules(1));
        l.add("ja", M::answer, lane_rules(2));
        for (int i = 1; i <= 6; ++i) {
            for (auto& lane : l.lanes) lane->push("s" + std::to_string(i));
            co_await l.until("en", i);
            co_await l.until("ja", i);
        }
        // The held language still has its first request out and nothing more.
        EXPECT_EQ(l.requests["de"], Texts{"s1"});
        EXPECT_EQ(l.count("de"), 0);
        l.gate.set();
        for (auto& lane : l.lanes) lane->finish();
        co_await l.all_ended();
    }());

    Texts six;
    for (int i = 1; i <= 6; ++i) six.push_back("s" + std::to_string(i));
    EXPECT_EQ(l.requests["en"], six);
    EXPECT_EQ(l.requests["ja"], six);
    // Each sentence was tried in the failing languages; one reports each
    // failure to the run, the other (an extra language's rules) its first only.
    EXPECT_EQ(l.requests["fr"], six);
    EXPECT_EQ(l.failures["fr"], 6);
    EXPECT_EQ(l.count("fr"), 0);
    EXPECT_EQ(l.requests["it"], six);
    EXPECT_EQ(l.failures["it"], 1);
    EXPECT_EQ(l.count("it"), 0);
    // While s1 was out, its queue of 3 kept the newest (s2 went) and the next
    // request merged them.
    EXPECT_EQ(l.requests["de"], (Texts{"s1", "s4 s5 s6"}));
    // The held language's translations arrived after every other one.
    ASSERT_EQ(l.arrived.size(), 14u);
    EXPECT_EQ(l.arrived[12], "de:[de] s1");
    EXPECT_EQ(l.arrived[13], "de:[de] s4 s5 s6");
    EXPECT_EQ(l.failures.size(), 2u) << "only the failing languages failed";
}

TEST(TranslationLane, ACancelledLaneEndsAtOnceAndReportsNothing) {
    net::LoopThread loop("test-loop");
    Lanes l(loop.executor());
    run_on(loop, [&]() -> asio::awaitable<void> {
        l.add("de", ScriptedTranslator::Mode::held, lane_rules(0));
        l.lanes[0]->push("s1");
        l.lanes[0]->push("s2");
        l.lanes[0]->finish();
        co_await l.asked.wait();
        EXPECT_FALSE(l.lanes[0]->ended());
        l.lanes[0]->cancel();
        co_await l.all_ended();
    }());
    EXPECT_EQ(l.requests["de"], Texts{"s1 s2"});  // merged, then held
    EXPECT_TRUE(l.arrived.empty());
    EXPECT_TRUE(l.failures.empty());
}

// Writes its answer a word at a time from a worker thread, as a streamed
// answer is read, then gives it whole.
class StreamingTranslator : public CaptionTranslator {
  public:
    StreamingTranslator() : CaptionTranslator(3) {}
    asio::awaitable<std::string> translate(std::string text) override {
        auto call = [text, grow = growth()] {
            std::string so_far = "[xx]";
            grow(so_far);
            for (std::size_t from = 0; from < text.size();) {
                const auto end = std::min(text.find(' ', from), text.size());
                so_far += " " + text.substr(from, end - from);
                grow(so_far);
                from = end + 1;
            }
            return so_far;
        };
        co_return co_await net::run_blocking(std::move(call));
    }
};

TEST(TranslationLane, AStreamedTranslationGrowsOnTheLoopBeforeItArrivesWhole) {
    net::LoopThread loop("test-loop");
    Texts events;
    net::LoopEvent done(loop.executor());
    std::unique_ptr<TranslationLane> lane;
    std::thread::id loop_thread;
    run_on(loop, [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        lane = std::make_unique<TranslationLane>(
            loop.executor(), "xx", std::make_unique<StreamingTranslator>(), lane_rules(0),
            [&](const std::string& text, const std::string& translation) {
                events.push_back("whole " + text + " = " + translation);
                done.set();
            },
            [](std::exception_ptr) {},
            [&](const std::string& text, const std::string& so_far) {
                EXPECT_EQ(std::this_thread::get_id(), loop_thread);
                events.push_back("grown " + text + " = " + so_far);
            });
        lane->start();
        lane->push("a b");
        co_await done.wait();  // "c" is pushed after, so it is not merged with "a b"
    }());
    run_on(loop, [&]() -> asio::awaitable<void> {
        done.clear();
        lane->push("c");
        lane->finish();
        co_await lane->wait_ended();
        lane.reset();
    }());
    EXPECT_EQ(events, (Texts{"grown a b = [xx]", "grown a b = [xx] a", "grown a b = [xx] a b",
                             "whole a b = [xx] a b", "grown c = [xx]", "grown c = [xx] c",
                             "whole c = [xx] c"}));
}

}  // namespace
}  // namespace norvale
