#include "net/loop.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "net/https.h"

namespace norvale::net {

void set_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        set_thread_name(name);
        body();
    });
}

LoopThread::LoopThread(std::string name) : work_(ctx_.get_executor()) {
    thread_ = start_named_thread(std::move(name), [this] { ctx_.run(); });
}

LoopThread::~LoopThread() {
    stop();
}

void LoopThread::stop() {
    work_.reset();
    ctx_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

struct LoopSignal::Descriptor {
    asio::posix::stream_descriptor fd;
};

LoopSignal::LoopSignal(const asio::any_io_executor& loop)
    : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    descriptor_ =
        std::make_unique<Descriptor>(Descriptor{asio::posix::stream_descriptor(loop, fd_)});
}

LoopSignal::~LoopSignal() = default;  // the descriptor closes the eventfd

void LoopSignal::notify() noexcept {
    const std::uint64_t one = 1;
    // Can only fail when the counter is full, and then a wake-up is due anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

asio::awaitable<void> LoopSignal::wait() {
    for (;;) {
        std::uint64_t count = 0;
        if (::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) co_return;
        co_await descriptor_->fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::use_awaitable);
    }
}

// A one-slot channel: a signal sent while nobody waits is kept for the next wait.
struct LoopEvent::Signal {
    explicit Signal(const asio::any_io_executor& loop) : channel(loop, 1) {}
    asio::experimental::channel<void(boost::system::error_code)> channel;
};

LoopEvent::LoopEvent(const asio::any_io_executor& loop) : signal_(std::make_unique<Signal>(loop)) {}

LoopEvent::~LoopEvent() = default;

void LoopEvent::set() {
    set_ = true;
    signal_->channel.try_send(boost::system::error_code{});
}

void LoopEvent::clear() {
    set_ = false;
    // Drain, not reset: reset would also cancel a waiter.
    while (signal_->channel.try_receive([](boost::system::error_code) {})) {
    }
}

asio::awaitable<void> LoopEvent::wait() {
    while (!set_) co_await signal_->channel.async_receive(asio::use_awaitable);
}

LoopTask::LoopTask(const asio::any_io_executor& loop) : loop_(loop), done_(loop) {}

void LoopTask::spawn(asio::awaitable<void> body) {
    spawned_ = true;
    asio::co_spawn(
        loop_, std::move(body),
        asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { done_.set(); }));
}

void LoopTask::cancel() {
    if (!spawned_ || done_.is_set()) return;
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> LoopTask::wait() {
    if (spawned_) co_await done_.wait();
}

asio::awaitable<std::size_t> first_to_end(asio::awaitable<void> a, asio::awaitable<void> b) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, error_a, error_b] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(a), asio::deferred),
            asio::co_spawn(ex, std::move(b), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = order[0];
    if (std::exception_ptr failure = first == 0 ? error_a : error_b) {
        std::rethrow_exception(failure);
    }
    co_return first;
}

namespace detail {

// One blocking call, shared by the loop and the worker thread.
struct BlockingCall {
    asio::any_io_executor ex;
    // Loop thread only: the waiting coroutine, and the work count that keeps the
    // loop running for it.
    std::optional<BlockingHandler> handler;
    asio::any_io_executor work;
    // The requests the call makes end early once the wait is given up.
    std::shared_ptr<RequestCancel> cancel = std::make_shared<RequestCancel>();
    // Set when the wait was cancelled or the loop shut down: the worker must then
    // not touch the loop again.
    std::mutex m;
    bool abandoned = false;

    void finish(std::exception_ptr e) {
        if (!handler) return;
        BlockingHandler h = std::move(*handler);
        handler.reset();
        asio::get_associated_cancellation_slot(h).clear();
        work = asio::any_io_executor();
        std::move(h)(e);
    }
};

namespace {

// Owns the worker threads of one loop's blocking calls: a finished one is joined
// when the next call starts, the rest when the loop ends (finish_blocking_calls
// or the loop's shutdown, which comes before the scheduler's, so the waiting
// coroutines and their work counts are released while the loop still exists).
class BlockingCalls : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit BlockingCalls(asio::execution_context& ctx) : service(ctx) {}
    ~BlockingCalls() override { end_all(); }

    void start(const std::shared_ptr<BlockingCall>& call, std::function<void()> job) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread worker =
            start_named_thread("blocking-call", [call, done, job = std::move(job)]() mutable {
                run(call, job);
                done->store(true);
            });
        std::vector<Worker> finished;
        {
            std::lock_guard lock(m_);
            std::erase_if(workers_, [&finished](Worker& w) {
                if (!w.done->load()) return false;
                finished.push_back(std::move(w));
                return true;
            });
            workers_.push_back({call, done, std::move(worker)});
        }
        for (auto& w : finished) w.thread.join();
    }

    // Gives up every call still out (their requests are cancelled) and joins the workers.
    void end_all() {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(m_);
            workers.swap(workers_);
        }
        for (auto& w : workers) {
            std::optional<BlockingHandler> handler;
            asio::any_io_executor work;
            {
                std::lock_guard lock(w.call->m);
                w.call->abandoned = true;
                handler.swap(w.call->handler);
                work.swap(w.call->work);
            }
            w.call->cancel->cancel();
        }  // handlers and work counts go here, while the loop still exists
        for (auto& w : workers) w.thread.join();
    }

  private:
    struct Worker {
        std::shared_ptr<BlockingCall> call;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };

    static void run(const std::shared_ptr<BlockingCall>& call, std::function<void()>& job) {
        std::exception_ptr error;
        try {
            RequestCancelScope scope(call->cancel);
            job();
        } catch (...) {
            error = std::current_exception();
        }
        job = nullptr;  // what it captured goes on this thread
        std::lock_guard lock(call->m);
        if (call->abandoned) return;
        asio::post(call->ex, [call, error] { call->finish(error); });
    }

    void shutdown() override { end_all(); }

    std::mutex m_;
    std::vector<Worker> workers_;
};

}  // namespace

void start_blocking(const asio::any_io_executor& ex, BlockingHandler handler,
                    std::function<void()> job) {
    auto call = std::make_shared<BlockingCall>();
    call->ex = ex;
    call->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    call->handler.emplace(std::move(handler));

    auto slot = asio::get_associated_cancellation_slot(*call->handler);
    if (slot.is_connected()) {
        slot.assign([call](asio::cancellation_type) {
            {
                std::lock_guard lock(call->m);
                call->abandoned = true;
            }
            call->cancel->cancel();
            // Not inline: the signal is still being emitted.
            asio::post(call->ex, [call] {
                call->finish(std::make_exception_ptr(
                    boost::system::system_error(asio::error::operation_aborted)));
            });
        });
    }

    try {
        asio::use_service<BlockingCalls>(asio::query(ex, asio::execution::context))
            .start(call, std::move(job));
    } catch (...) {
        asio::post(call->ex, [call, error = std::current_exception()] { call->finish(error); });
    }
}

}  // namespace detail

void finish_blocking_calls(asio::execution_context& ctx) {
    asio::use_service<detail::BlockingCalls>(ctx).end_all();
}

}  // namespace norvale::net
