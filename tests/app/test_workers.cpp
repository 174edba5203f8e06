/*
 * Checks that work done on other threads reports back on the GUI thread, in order, and stays
 * silent once its owner has let go. The RunAsync tests within this process start a call, then turn
 * the event loop with process_until or processEvents so that its handlers can run. The bridge
 * run_async returns must be kept until the outcome has been seen, since dropping it cancels the
 * delivery. RunUntilReady needs no event loop, and the quitting test watches a separate program
 * through a pipe.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/workers.h"
#include "tests/support/qt_app.h"

using namespace norvale;
using norvale::test::core_app;
using norvale::test::process_until;

namespace {

struct Deliveries {
    std::vector<QVariant> done;
    std::vector<QString> errors;
    std::vector<bool> on_gui_thread;
};

// The handlers keep a reference to d, so d has to outlive the returned bridge; callers declare it
// first, which makes it the later one destroyed.
std::unique_ptr<TaskBridge> start(Deliveries& d, std::function<QVariant()> fn) {
    return run_async(
        std::move(fn),
        [&d](const QVariant& v) {
            d.done.push_back(v);
            d.on_gui_thread.push_back(QThread::currentThread() == core_app().thread());
        },
        [&d](const QString& e) {
            d.errors.push_back(e);
            d.on_gui_thread.push_back(QThread::currentThread() == core_app().thread());
        });
}

TEST(RunAsync, ValueFailureAndVoidEachDeliverExactlyOnceOnTheGuiThread) {
    core_app();
    Deliveries value, failure, nothing;
    auto b1 = start(value, [] { return QVariant(QStringLiteral("result")); });
    auto b2 = start(failure, []() -> QVariant { throw std::runtime_error("Network down: 정말"); });
    auto b3 = run_async([] {}, [&](const QVariant& v) { nothing.done.push_back(v); },
                        [&](const QString& e) { nothing.errors.push_back(e); });
    // The sum counts just the expected outcomes: had the value call failed, it would stop at 2. A
    // sum of 3 could also be 2 + 1 + 0, so the sizes are checked one by one below.
    ASSERT_TRUE(process_until(
        [&] { return value.done.size() + failure.errors.size() + nothing.done.size() == 3; }));
    QCoreApplication::processEvents();  // anything extra would show up now
    ASSERT_EQ(value.done.size(), 1u);
    EXPECT_EQ(value.done[0].toString(), "result");
    EXPECT_TRUE(value.errors.empty());
    ASSERT_EQ(failure.errors.size(), 1u);
    EXPECT_EQ(failure.errors[0], QString::fromUtf8("Network down: 정말"));  // the message alone
    EXPECT_TRUE(failure.done.empty());
    ASSERT_EQ(nothing.done.size(), 1u);
    EXPECT_FALSE(nothing.done[0].isValid());
    EXPECT_TRUE(nothing.errors.empty());
    for (bool gui : value.on_gui_thread) EXPECT_TRUE(gui);
    for (bool gui : failure.on_gui_thread) EXPECT_TRUE(gui);
}

// A handler that takes the failure itself gets the very exception, to choose
// its text from the failure's type.
TEST(RunAsync, AFailureHandlerMayTakeTheExceptionAsThrown) {
    core_app();
    // If the failure were passed on as a plain runtime_error, the handler would land in catch
    // (...) and record -1 instead of 42.
    struct Refusal : std::runtime_error {
        Refusal() : std::runtime_error("diagnostic"), code(42) {}
        int code;
    };
    std::vector<int> codes;
    auto bridge = run_async([]() -> QVariant { throw Refusal(); }, {},
                            [&](const std::exception_ptr& failure) {
                                try {
                                    std::rethrow_exception(failure);
                                } catch (const Refusal& e) {
                                    codes.push_back(e.code);
                                } catch (...) {
                                    codes.push_back(-1);
                                }
                            });
    ASSERT_TRUE(process_until([&] { return !codes.empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(codes, std::vector<int>{42});
}

TEST(RunAsync, MissingHandlersDropTheAnswerSilently) {
    core_app();
    std::atomic<int> ran{0};
    auto b1 = run_async([&] {
        ++ran;
        throw std::runtime_error("update check failed");
    });
    auto b2 = run_async([&] {
        ++ran;
        return 5;
    });
    // ran goes up before the throw and the return, so at 2 the outcomes may still be on their way.
    // With no handler to check, the test passes when the loop turns without a crash or a stray
    // exception.
    ASSERT_TRUE(process_until([&] { return ran == 2; }));
    QCoreApplication::processEvents();
}

TEST(RunAsync, ReleasedBridgeGetsNothingAndTheCallStillRuns) {
    core_app();
    Deliveries d;
    std::promise<void> release;
    // Shared, because std::function needs a copyable callable and a plain std::future can't be
    // copied.
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    auto bridge = start(d, [released, &finished] {
        released.wait();  // finish only after the owner let go of the bridge
        finished = true;
        return QVariant(1);
    });
    // The function is held at its wait until set_value, so the bridge is gone before there is a
    // result to deliver.
    bridge.reset();
    release.set_value();
    ASSERT_TRUE(process_until([&] { return finished.load(); }));
    // finished is set before the function returns, so an unwanted delivery would come after the
    // wait above. These passes over the event queue give it the chance to show up.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(d.done.empty());
    EXPECT_TRUE(d.errors.empty());
}

TEST(RunAsync, ReplacingTheBridgeDeliversOnlyTheNewCall) {
    core_app();
    Deliveries d;
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto bridge = start(d, [gate] {
        gate.wait();
        return QVariant(QStringLiteral("old"));
    });
    // The second call starts before the assignment destroys the first bridge. Both stand at the
    // gate, which keeps "old" from arriving before its bridge is replaced.
    bridge = start(d, [gate] {
        gate.wait();
        return QVariant(QStringLiteral("new"));
    });
    go.set_value();
    ASSERT_TRUE(process_until([&] { return !d.done.empty(); }));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_EQ(d.done.size(), 1u);
    EXPECT_EQ(d.done[0].toString(), "new");
}

// The steps run on the waiting thread until the value is there, then stop.
TEST(RunUntilReady, RunsStepsOnlyWhileTheValueIsNotThereYet) {
    struct Case {
        int ready_after;  // steps run before the value is set; -1: set before the wait
        int steps_run;
    };
    // With {1, 2}, step 0 runs, step 1 sets the value, and steps 2 and 3 are left out: 2 runs.
    for (const Case c : {Case{-1, 0}, Case{0, 1}, Case{1, 2}, Case{3, 4}}) {
        std::promise<int> promise;
        auto pending = promise.get_future();
        if (c.ready_after < 0) promise.set_value(42);
        int ran = 0;
        std::vector<std::function<void()>> steps;
        for (int i = 0; i < 4; ++i)
            steps.emplace_back([&, i] {
                ++ran;
                // For -1 no i matches, so the value is set once in every case; a second set_value
                // would throw.
                if (i == c.ready_after) promise.set_value(42);
            });
        EXPECT_EQ(run_until_ready(pending, steps), 42);
        EXPECT_EQ(ran, c.steps_run) << "ready after step " << c.ready_after;
    }
}

// A value from another thread: the steps keep the waiting thread busy meanwhile,
// and the wait ends with the value even when no step is left.
TEST(RunUntilReady, WaitsForAWorkerAfterTheLastStep) {
    std::promise<void> release;
    auto released = release.get_future();
    auto pending = std::async(std::launch::async, [&released] {
        released.wait();
        return std::string("signed in");
    });
    int ran = 0;
    const std::vector<std::function<void()>> steps{[&] { ++ran; },
                                                   [&] {
                                                       ++ran;
                                                       release.set_value();
                                                   }};
    // The worker can't return before the second step releases it, so ran is 2 whatever the timing.
    EXPECT_EQ(run_until_ready(pending, steps), "signed in");
    EXPECT_EQ(ran, 2);
}

TEST(SafeEmit, KeepsOrderAndIgnoresADestroyedTarget) {
    core_app();
    auto* bridge = new TaskBridge;
    std::vector<int> seen;
    // Without a context object the lambda runs in the thread that emits, so seen needs no lock as
    // long as safe_emit brings the emission over to this thread.
    QObject::connect(bridge, &TaskBridge::done,
                     [&](const QVariant& v) { seen.push_back(v.toInt()); });
    QPointer<TaskBridge> target(bridge);
    std::thread([target] {
        for (int i = 0; i < 100; ++i) safe_emit(target, &TaskBridge::done, QVariant(i));
    }).join();
    ASSERT_TRUE(process_until([&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);

    bool late_seen = false;
    QObject::connect(bridge, &TaskBridge::failed, [&] { late_seen = true; });
    // Joined before the delete, with no event processing in between, so the emission is still
    // waiting when its target goes away.
    std::thread([target] {
        safe_emit(target, &TaskBridge::failed, std::make_exception_ptr(std::runtime_error("late")));
    }).join();
    delete bridge;  // destroyed while the emission is queued
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(late_seen);
}

// Quitting while a call waits on a server that never answers ends the process
// at once with code 0 (the helper program prints "quitting" right before it quits).
TEST(RunAsync, QuittingDuringANetworkCallEndsAtOnce) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::execl(NORVALE_QUIT_HELPER, NORVALE_QUIT_HELPER, static_cast<char*>(nullptr));
        // Reached when execl fails. _Exit skips the exit handlers copied from the test process;
        // the parent then reads end-of-file and fails at fgets.
        std::_Exit(127);
    }
    ::close(out[1]);
    FILE* from_child = ::fdopen(out[0], "r");
    char line[64] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, from_child), nullptr);
    EXPECT_STREQ(line, "quitting\n");
    const auto quit_at = std::chrono::steady_clock::now();
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, so 0 after the loop means the 10 s ran
    // out.
    pid_t ended = 0;
    // Well before the call's own 30 s time-out, with room for a slow exit (the
    // sanitizers' leak check) on a busy machine.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - quit_at < std::chrono::seconds(10))
        ::usleep(5000);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "still running 10 s after quitting";
    }
    std::fclose(from_child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
