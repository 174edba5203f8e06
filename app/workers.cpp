#include "app/workers.h"

#include <pthread.h>

#include <utility>

namespace norvale {

TaskRunner::~TaskRunner() {
    join_all();
}

void TaskRunner::start(std::string name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name = std::move(name), body = std::move(body), done]() mutable {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        body();
        body = nullptr;  // what it captured goes on this thread
        done->store(true);
    });
    std::vector<Entry> finished;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [&finished](Entry& e) {
            if (!e.done || !e.done->load()) return false;
            finished.push_back(std::move(e));
            return true;
        });
        threads_.push_back({std::move(thread), std::move(done)});
    }
    for (auto& e : finished) e.thread.join();
}

void TaskRunner::adopt(std::thread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back({std::move(thread), nullptr});
}

void TaskRunner::join_all() {
    // A joined thread may have handed over another one meanwhile (a run ends
    // inside a task): take turns until none is left.
    for (;;) {
        std::vector<Entry> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (auto& e : threads)
            if (e.thread.joinable()) e.thread.join();
    }
}

TaskRunner& task_runner() {
    static TaskRunner runner;
    return runner;
}

namespace detail {

QString failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace detail
}  // namespace norvale
