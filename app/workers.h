#pragma once
// Background calls from windows: one detached thread per call, the answer
// delivered on the GUI thread only while its TaskBridge still exists.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

namespace norvale {

class TaskBridge : public QObject {
    Q_OBJECT
  signals:
    void done(const QVariant& value);
    void error(const QString& message);
};

namespace detail {
// A QObject on the GUI thread that is never destroyed: workers post their
// deliveries to it, so they never touch an object that may be gone.
QObject& gui_dispatcher();
QString failure_message(std::exception_ptr failure);
}  // namespace detail

// Emits `signal` of `target` with `args` on the GUI thread; does nothing when
// the target has been destroyed by then. Callable from any thread.
template <typename Obj, typename... Params, typename... Args>
void safe_emit(const QPointer<Obj>& target, void (Obj::*signal)(Params...), Args&&... args) {
    QMetaObject::invokeMethod(
        &detail::gui_dispatcher(),
        [target, signal, ... values = std::decay_t<Args>(std::forward<Args>(args))]() {
            if (Obj* obj = target.data()) emit(obj->*signal)(values...);
        },
        Qt::QueuedConnection);
}

// Runs `fn` on a new detached thread. Its value (an empty QVariant for void) goes
// to `on_done`, the message of its failure to `on_error`; exactly one of them
// per call, on the GUI thread, and only while the returned bridge lives.
// Call on the GUI thread.
template <typename Fn>
std::unique_ptr<TaskBridge> run_async(Fn fn, std::function<void(const QVariant&)> on_done = {},
                                      std::function<void(const QString&)> on_error = {}) {
    auto bridge = std::make_unique<TaskBridge>();
    if (on_done) QObject::connect(bridge.get(), &TaskBridge::done, bridge.get(), on_done);
    if (on_error) QObject::connect(bridge.get(), &TaskBridge::error, bridge.get(), on_error);
    detail::gui_dispatcher();  // created here, on the GUI thread
    std::thread([target = QPointer<TaskBridge>(bridge.get()), fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
                fn();
                safe_emit(target, &TaskBridge::done, QVariant());
            } else {
                safe_emit(target, &TaskBridge::done, QVariant::fromValue(fn()));
            }
        } catch (...) {
            safe_emit(target, &TaskBridge::error,
                      detail::failure_message(std::current_exception()));
        }
    }).detach();
    return bridge;
}

// Ends the process at once with `code`, without running the destructors that
// detached threads still inside a network call may depend on.
[[noreturn]] void end_process(int code);

}  // namespace norvale
