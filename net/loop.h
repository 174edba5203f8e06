#pragma once
// The engine's async model: an Asio io_context served by a thread of its own,
// coroutines on it, steps posted to it from any thread, and blocking calls
// awaited without blocking it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace norvale::net {

namespace asio = boost::asio;

// Names the calling thread for debuggers and `top -H` (cut to the 15 bytes Linux keeps).
void set_thread_name(std::string_view name);

// A std::thread that carries `name` and runs `body`.
std::thread start_named_thread(std::string name, std::function<void()> body);

// An io_context served by one named thread until stop() or destruction. Steps
// can be posted from any thread; those posted after stop() never run.
class LoopThread {
  public:
    explicit LoopThread(std::string name);
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    asio::io_context& context() { return ctx_; }
    asio::any_io_executor executor() { return ctx_.get_executor(); }

    // Ends the thread after the step in progress and joins it. Idempotent.
    void stop();

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Queues `step` to run on the loop behind `ex`, in posting order. Safe from
// any thread (the audio callback included): it takes no lock of ours and never waits.
template <class Executor, class Step>
void post_step(const Executor& ex, Step&& step) {
    asio::post(ex, std::forward<Step>(step));
}

// Waits on the loop without blocking it; cancellable.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// A wake-up that any thread can give a coroutine on the loop without a lock or
// an allocation, a real-time audio thread included: one write to an eventfd.
// Notifications before a wait are kept (as one), so none is lost.
class LoopSignal {
  public:
    explicit LoopSignal(const asio::any_io_executor& loop);
    ~LoopSignal();
    LoopSignal(const LoopSignal&) = delete;
    LoopSignal& operator=(const LoopSignal&) = delete;

    // Any thread, wait-free.
    void notify() noexcept;
    // Loop thread: returns once notified since the last wait returned;
    // cancellable. One waiter at a time.
    asio::awaitable<void> wait();

  private:
    struct Descriptor;
    int fd_;
    std::unique_ptr<Descriptor> descriptor_;
};

// A set/clear event for one waiter on the loop.
class LoopEvent {
  public:
    explicit LoopEvent(const asio::any_io_executor& loop);
    ~LoopEvent();
    LoopEvent(const LoopEvent&) = delete;
    LoopEvent& operator=(const LoopEvent&) = delete;

    void set();
    void clear();
    bool is_set() const { return set_; }
    // Returns at once when set; cancellable.
    asio::awaitable<void> wait();

  private:
    struct Signal;
    std::unique_ptr<Signal> signal_;
    bool set_ = false;
};

// A coroutine on the loop that its owner can cancel and await, as a run's
// tasks beside its main one and each caption language's worker are. Loop
// thread only; the owner outlives the coroutine's end.
class LoopTask {
  public:
    explicit LoopTask(const asio::any_io_executor& loop);
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;

    // Once per task. However the body ends, the task has ended; its failure is dropped.
    void spawn(asio::awaitable<void> body);
    // Ends the body at its next suspension (terminal cancellation); nothing
    // for a task not spawned or already ended.
    void cancel();
    bool ended() const { return done_.is_set(); }
    // Whether cancel() reached the body: a failure it then meets is the cancellation's.
    bool cancelled() const { return cancelled_; }
    // Returns once the body has ended, at once for a task never spawned; cancellable.
    asio::awaitable<void> wait();

  private:
    asio::any_io_executor loop_;
    asio::cancellation_signal cancel_;
    LoopEvent done_;
    bool spawned_ = false;
    bool cancelled_ = false;
};

// Runs both tasks; when the first one ends, however it ends, the other is
// cancelled. Returns which one ended first (0 or 1) or rethrows its failure;
// the cancelled one's outcome is dropped. (Asio's `a || b` instead waits on
// for the other task when the first one fails.)
asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> a, asio::awaitable<void> b);

namespace detail {

struct BlockingCall;
using BlockingHandler = asio::any_completion_handler<void(std::exception_ptr)>;
void start_blocking(const asio::any_io_executor& ex, BlockingHandler handler,
                    std::function<void()> job);

}  // namespace detail

// Gives up the blocking calls still out on the loop of `ctx` (their HTTPS
// requests are cancelled) and joins their threads. Called by a loop's owner
// once it has stopped; the loop's destruction does the same.
void finish_blocking_calls(asio::execution_context& ctx);

// Runs `fn` on a worker thread that the loop owns while the awaiting coroutine's
// loop goes on serving other work; the result (or the exception) comes back on
// the loop. Cancelling the awaiting coroutine resumes it at once with
// operation_aborted and cancels the call's HTTPS requests; its result is dropped.
// The loop counts as busy until the call returns or the wait is cancelled.
// `fn` must own what it uses (capture by value): it may outlive the coroutine.
// Name it before the co_await (`auto call = [...]{...}; co_await run_blocking(std::move(call));`):
// GCC 12 destroys a lambda temporary that stands in a co_await expression twice,
// so its shared_ptr captures are released once too often (found by AddressSanitizer).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto ex = co_await asio::this_coro::executor;
    // Shared with the worker: it may outlive this frame after a cancellation.
    auto out = std::make_shared<std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>>();
    std::function<void()> job = [fn = std::move(fn), out]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
        } else {
            out->emplace(fn());
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&ex, &job](auto handler) {
            detail::start_blocking(ex, detail::BlockingHandler(std::move(handler)), std::move(job));
        },
        asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(**out);
}

}  // namespace norvale::net
