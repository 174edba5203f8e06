#pragma once
// Background work from windows: threads owned by one app-wide runner, each
// joined, and answers delivered on the GUI thread only while their TaskBridge
// still exists.

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace norvale {

class TaskBridge : public QObject {
    Q_OBJECT
  signals:
    void done(const QVariant& value);
    // The failure as it was thrown: the receiver chooses its text.
    void failed(const std::exception_ptr& failure);
};

// Owns the program's background threads: run_async's calls, a subtitle job, a
// run that its window let go of. A finished thread is joined when the next one
// starts, the others by join_all (the program's exit) or the runner's end.
class TaskRunner {
  public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Runs `body` on a new thread called `name` (at most 15 bytes).
    void start(std::string name, std::function<void()> body);
    // Takes over a thread that someone else started.
    void adopt(std::thread thread);
    // Joins every thread; never called from one of them. Their network calls
    // should be cancelled first (net::cancel_all_requests), or this waits for them.
    void join_all();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // null for adopted threads
    };
    std::mutex mutex_;
    std::vector<Entry> threads_;
};

// The program's one runner.
TaskRunner& task_runner();

// Waits for `pending`, running `steps` in order on the calling thread while it
// is not ready yet; the steps left when it is ready are skipped. Gives its value.
template <typename T>
T run_until_ready(std::future<T>& pending, std::span<const std::function<void()>> steps) {
    for (const auto& step : steps) {
        if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        step();
    }
    return pending.get();
}

namespace detail {
QString failure_message(std::exception_ptr failure);
}  // namespace detail

// Emits `signal` of `target` with `args` on the GUI thread; does nothing when
// the target has been destroyed by then (or the application has). Callable
// from any thread.
template <typename Obj, typename... Params, typename... Args>
void safe_emit(const QPointer<Obj>& target, void (Obj::*signal)(Params...), Args&&... args) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [target, signal, ... values = std::decay_t<Args>(std::forward<Args>(args))]() {
            if (Obj* obj = target.data()) emit(obj->*signal)(values...);
        },
        Qt::QueuedConnection);
}

// Runs `fn` on a thread of the app-wide runner. Its value (an empty QVariant
// for void) goes to `on_done`, its failure to `on_error`: as thrown when
// `on_error` takes a std::exception_ptr, else as the exception's message;
// exactly one of them per call, on the GUI thread, and only while the returned
// bridge lives. Call on the GUI thread.
template <typename Fn, typename OnError = std::function<void(const QString&)>>
std::unique_ptr<TaskBridge> run_async(Fn fn, std::function<void(const QVariant&)> on_done = {},
                                      OnError on_error = {}) {
    auto bridge = std::make_unique<TaskBridge>();
    if (on_done) QObject::connect(bridge.get(), &TaskBridge::done, bridge.get(), on_done);
    if constexpr (std::is_invocable_v<OnError&, const std::exception_ptr&>) {
        QObject::connect(bridge.get(), &TaskBridge::failed, bridge.get(), std::move(on_error));
    } else {
        std::function<void(const QString&)> on_message = std::move(on_error);
        if (on_message)
            QObject::connect(bridge.get(), &TaskBridge::failed, bridge.get(),
                             [on_message](const std::exception_ptr& failure) {
                                 on_message(detail::failure_message(failure));
                             });
    }
    task_runner().start(
        "task", [target = QPointer<TaskBridge>(bridge.get()), fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
                    fn();
                    safe_emit(target, &TaskBridge::done, QVariant());
                } else {
                    safe_emit(target, &TaskBridge::done, QVariant::fromValue(fn()));
                }
            } catch (...) {
                safe_emit(target, &TaskBridge::failed, std::current_exception());
            }
        });
    return bridge;
}

}  // namespace norvale
