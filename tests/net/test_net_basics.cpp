#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "net/endpoints.h"
#include "net/https.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_dir.h"

namespace norvale::net {
namespace {

namespace asio = boost::asio;
using test::run_on;
using test::ScopedEnv;

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(LoopThread, RunsPostedStepsInOrderOnItsNamedThread) {
    LoopThread loop("caption-pipeline");
    std::vector<int> seen;
    std::promise<std::string> name;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) post_step(loop.executor(), [&seen, i] { seen.push_back(i); });
        post_step(loop.executor(), [&] { name.set_value(thread_name()); });
    });
    poster.join();
    auto f = name.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "caption-pipelin");  // Linux keeps 15 bytes
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(RunBlocking, DeliversTheResultOnTheLoopWhileTheLoopKeepsServing) {
    LoopThread loop("t");
    // The blocking call can only finish after a step has run on the loop: a
    // blocked loop would dead-lock here (and the bounded wait would fail).
    auto released = std::make_shared<std::promise<void>>();
    std::thread::id worker, resumed, loop_id;
    auto work = [&]() -> asio::awaitable<int> {
        loop_id = std::this_thread::get_id();
        const auto ex = co_await asio::this_coro::executor;
        post_step(ex, [released] { released->set_value(); });
        auto call = [released, &worker] {
            worker = std::this_thread::get_id();
            // Bounded, so that a loop that never ran the step fails the test
            // instead of holding the loop's end on this call.
            released->get_future().wait_for(std::chrono::seconds(30));
            return 42;
        };
        int v = co_await run_blocking(std::move(call));
        resumed = std::this_thread::get_id();
        co_return v;
    };
    EXPECT_EQ(run_on(loop, work()), 42);
    EXPECT_NE(worker, loop_id);
    EXPECT_EQ(resumed, loop_id);
}

TEST(RunBlocking, PassesTheExceptionAndVoidResults) {
    LoopThread loop("t");
    auto failing = []() -> asio::awaitable<void> {
        co_await run_blocking([]() -> int { throw std::runtime_error("backend said no"); });
    };
    try {
        run_on(loop, failing());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "backend said no");
    }
    bool called = false;
    auto nothing = [&]() -> asio::awaitable<void> {
        co_await run_blocking([&called] { called = true; });
    };
    run_on(loop, nothing());
    EXPECT_TRUE(called);
}

TEST(RunBlocking, CancellationResumesAtOnceAndDropsTheLateResult) {
    LoopThread loop("t");
    auto gate = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto blocked = [gate, finished]() -> asio::awaitable<void> {
        auto call = [gate, finished] {
            gate->get_future().wait_for(std::chrono::seconds(30));  // bounded, as above
            finished->set_value();
            return 1;
        };
        co_await run_blocking(std::move(call));
    };
    // The timer ends first while the call still blocks.
    EXPECT_EQ(run_on(loop, first_to_end(blocked(), sleep_for(std::chrono::milliseconds(1)))), 1u);
    gate->set_value();
    auto f = finished->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The worker is done with the loop; it stays usable.
    auto ping = []() -> asio::awaitable<int> { co_return 7; };
    EXPECT_EQ(run_on(loop, ping()), 7);
}

// A server that accepts connections (through the kernel's backlog) and never says a word.
class SilentServer {
  public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        url_ = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    }
    ~SilentServer() { ::close(fd_); }
    const std::string& url() const { return url_; }

  private:
    int fd_;
    std::string url_;
};

// A loop that ends while its call still waits on a server gives the call up:
// the request is cancelled, the worker joined, and the loop is not touched again.
TEST(RunBlocking, ALoopDestroyedWhileItsCallWaitsCancelsAndJoinsIt) {
    SilentServer silent;
    auto started = std::make_shared<std::promise<void>>();
    auto outcome = std::make_shared<std::promise<int>>();
    auto ended = std::chrono::steady_clock::time_point();
    {
        LoopThread loop("t");
        auto blocked = [&silent, started, outcome]() -> asio::awaitable<void> {
            auto call = [url = silent.url(), started, outcome] {
                started->set_value();
                try {
                    get(url, {}, {}, std::chrono::seconds(30));
                    outcome->set_value(0);
                } catch (const HttpError& e) {
                    outcome->set_value(e.curl_code);
                }
            };
            co_await run_blocking(std::move(call));
        };
        asio::co_spawn(loop.executor(), blocked(), asio::detached);
        ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the request
        ended = std::chrono::steady_clock::now();
    }  // the loop and its waiting coroutine go; the worker is joined
    // Well inside the call's 30 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(10));
    auto code = outcome->get_future();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(code.get(), CANCELLED_CODE);
}

TEST(LoopEvent, WaitReturnsOnceSetAndClearForgetsAnEarlierSet) {
    LoopThread loop("test-loop");
    LoopEvent event(loop.executor());
    std::vector<std::string> seen;
    run_on(loop, [&]() -> asio::awaitable<void> {
        event.set();
        co_await event.wait();  // already set: at once
        seen.push_back("set");
        event.clear();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                co_await sleep_for(std::chrono::milliseconds(20));
                seen.push_back("setter");
                event.set();
            },
            asio::detached);
        co_await event.wait();  // the earlier set was cleared: waits for the setter
        seen.push_back("woken");
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"set", "setter", "woken"}));
}

// A task ends by itself or by cancel(); its owner awaits either, and a task
// never spawned is no wait at all.
TEST(LoopTask, CancelEndsAWaitingBodyAndWaitReturnsOnceItHasEnded) {
    LoopThread loop("test-loop");
    LoopTask idle(loop.executor()), quick(loop.executor()), stuck(loop.executor());
    LoopEvent never(loop.executor());
    std::vector<std::string> seen;
    run_on(loop, [&]() -> asio::awaitable<void> {
        co_await idle.wait();
        idle.cancel();
        seen.push_back("idle");
        quick.spawn([&]() -> asio::awaitable<void> {
            seen.push_back("quick");
            co_return;
        }());
        stuck.spawn([&]() -> asio::awaitable<void> {
            co_await never.wait();
            seen.push_back("stuck woke");  // never: the wait is cancelled
        }());
        co_await quick.wait();
        EXPECT_TRUE(quick.ended());
        quick.cancel();  // ended already: nothing
        EXPECT_FALSE(quick.cancelled());
        co_await sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(stuck.ended());
        stuck.cancel();
        co_await stuck.wait();
        EXPECT_TRUE(stuck.ended());
        EXPECT_TRUE(stuck.cancelled());
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"idle", "quick"}));
}

TEST(FirstToEnd, WhicheverEndsFirstCancelsTheOtherAndPassesOnItsFailure) {
    LoopThread loop("t");
    auto never = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); };
    auto ends = []() -> asio::awaitable<void> { co_return; };
    auto fails = []() -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("receiver failed");
    };
    // An hour-long wait that were not cancelled would trip run_on's bound.
    EXPECT_EQ(run_on(loop, first_to_end(ends(), never())), 0u);
    EXPECT_EQ(run_on(loop, first_to_end(never(), ends())), 1u);
    try {
        run_on(loop, first_to_end(never(), fails()));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "receiver failed");
    }
}

// The audio thread's wake-up of the run's loop: none may be lost, whether it
// comes before the wait, during it or between a wait's end and the next one,
// and many before a wait count as one.
TEST(LoopSignal, KeepsEveryNotificationUntilAWaitTakesIt) {
    LoopThread loop("t");
    auto signal = std::make_unique<LoopSignal>(loop.executor());
    signal->notify();
    signal->notify();
    run_on(loop, signal->wait());  // both given before: at once
    // Nothing given since: the wait holds until another thread gives one.
    auto waited = [&]() -> asio::awaitable<std::size_t> {
        co_return co_await first_to_end(signal->wait(), sleep_for(std::chrono::milliseconds(200)));
    };
    EXPECT_EQ(run_on(loop, waited()), 1u);
    // A notifier thread and a waiter that count up to the same number: a lost
    // wake-up would leave the waiter short and trip run_on's bound.
    constexpr int rounds = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> given_up{false};
    std::thread notifier([&] {
        for (int i = 0; i < rounds; ++i) {
            while (taken.load() < i) {
                if (given_up.load()) return;
                std::this_thread::yield();
            }
            signal->notify();
        }
    });
    auto waiter = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < rounds; ++i) {
            co_await signal->wait();
            taken.store(i + 1);
        }
    };
    bool in_time = true;
    try {
        run_on(loop, waiter());
    } catch (const std::runtime_error&) {
        in_time = false;
    }
    given_up.store(true);
    notifier.join();
    ASSERT_TRUE(in_time) << "the waiter took " << taken.load() << " of " << rounds
                         << " notifications";
    // Cancelled while it waits, it ends at once.
    EXPECT_EQ(run_on(loop, first_to_end(sleep_for(std::chrono::milliseconds(1)), signal->wait())),
              0u);
}

TEST(ServiceUrls, PublishedHostsUnlessTheEnvironmentSaysOtherwise) {
    struct Case {
        const char* value;
        std::string deepgram;
        std::string openai;
    };
    const Case cases[] = {
        {nullptr, "wss://api.deepgram.com", "wss://api.openai.com"},
        {"", "wss://api.deepgram.com", "wss://api.openai.com"},
        {"wss://127.0.0.1:4443/", "wss://127.0.0.1:4443", "wss://127.0.0.1:4443"},
    };
    for (const auto& c : cases) {
        ScopedEnv dg(DEEPGRAM_URL_ENV, c.value);
        ScopedEnv oa(OPENAI_REALTIME_URL_ENV, c.value);
        EXPECT_EQ(deepgram_url(), c.deepgram) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(openai_realtime_url(), c.openai) << (c.value ? c.value : "(unset)");
    }
}

TEST(WssUrl, SplitsHostPortAndTarget) {
    struct Case {
        const char* url;
        WsUrl want;
    };
    const Case cases[] = {
        {"wss://api.deepgram.com/v1/listen?model=nova-3&language=ko",
         {"api.deepgram.com", "443", "/v1/listen?model=nova-3&language=ko"}},
        {"wss://127.0.0.1:4443", {"127.0.0.1", "4443", "/"}},
        {"wss://localhost:9?intent=transcription", {"localhost", "9", "/?intent=transcription"}},
        {"wss://[::1]:4443/v1/realtime", {"::1", "4443", "/v1/realtime"}},
    };
    for (const auto& c : cases) {
        WsUrl got = parse_wss_url(c.url);
        EXPECT_EQ(got.host, c.want.host) << c.url;
        EXPECT_EQ(got.port, c.want.port) << c.url;
        EXPECT_EQ(got.target, c.want.target) << c.url;
    }
    for (const char* bad : {"ws://127.0.0.1:80/", "https://api.openai.com", "wss://:443/",
                            "wss://host:/x", "wss://host:44a/", "wss://[::1/"}) {
        EXPECT_THROW(parse_wss_url(bad), WebSocketError) << bad;
    }
}

}  // namespace
}  // namespace norvale::net
