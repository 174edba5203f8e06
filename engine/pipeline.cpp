/*
 * Runs one captioning session on a thread of its own and passes its signals back to the object
 * that owns it. start() launches the thread, which builds a PipelineRun, drives its coroutine on
 * the shared loop and reports through the relay in PipelineShared. The thread holds its own
 * reference to that shared state, so it can outlive the CaptionPipeline. request_stop() asks the
 * run to end, and wait() watches a future that is fulfilled as the thread's last step.
 */
#include "engine/pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/core/demangle.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

#include "app/workers.h"
#include "engine/pipeline_run.h"
#include "net/loop.h"

namespace norvale {

namespace {

// Where the failure arose, innermost first, then its type and diagnostic message.
std::string trace_text(const std::exception_ptr& failure, const std::vector<std::string>& trace) {
    std::string message = "unknown failure";
    std::string kind = "unknown";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
        kind = boost::core::demangle(typeid(e).name());
    } catch (...) {
        // Something not derived from std::exception was thrown: its type can still be named, but
        // the message stays "unknown failure".
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            kind = boost::core::demangle(type->name());
        }
    }
    std::string text;
    // Only the three innermost levels are shown. run_thread() appends its own entry last, so it
    // appears only when the run recorded fewer than three.
    const std::size_t levels = std::min<std::size_t>(trace.size(), 3);
    for (std::size_t i = 0; i < levels; ++i) text += "  at " + trace[i] + "\n";
    return text + kind + ": " + message;
}

struct RunArgs {
    RunConfig config;
    std::optional<User> user;
    RunPeriods periods;
    CaptionPipeline::PartsFactory make_parts;
};

// The block bounds the run's lifetime: failure and trace are declared outside it because they are
// reported after the run is destroyed. A failure is emitted before finished, so listeners get the
// reason first.
void run_thread(PipelineShared& sh, RunArgs args) {
    std::exception_ptr failure;
    std::vector<std::string> trace;
    {
        PipelineRun run(sh, std::move(args.config), std::move(args.user), args.periods,
                        std::move(args.make_parts));
        sh.run = &run;
        // The coroutine's exception is stored here rather than thrown out of loop.run(), so the
        // clean-up below happens on failure too.
        boost::asio::co_spawn(sh.loop, run.run(),
                              [&failure](std::exception_ptr e) { failure = e; });
        sh.loop.run();
        // Blocking calls that were given up on end here, their requests cancelled.
        net::finish_blocking_calls(sh.loop);
        // The pointer refers to a local object and must be cleared before the block ends.
        sh.run = nullptr;
        trace = run.trace();
        trace.push_back("caption-pipeline run");
    }  // the microphone, recognizer, translator and backend client go here
    if (failure)
        Q_EMIT sh.relay.failed(
            RunFailure{run_failure_kind(failure), failure, trace_text(failure, trace)});
    // Steps posted from now on are never run.
    sh.loop.stop();
    Q_EMIT sh.relay.finished();
}

}  // namespace

CaptionPipeline::CaptionPipeline(RunConfig config, std::optional<User> user, RunPeriods periods,
                                 PartsFactory make_parts, QObject* parent)
    : PipelineSignals(parent),
      config_(std::move(config)),
      user_(std::move(user)),
      periods_(periods),
      make_parts_(make_parts ? std::move(make_parts) : PartsFactory(make_run_parts)),
      shared_(std::make_shared<PipelineShared>()) {
    // The relay emits from the run's thread, so Qt queues these arguments for the receiver's
    // thread and needs their types registered.
    qRegisterMetaType<RunFailure>();
    qRegisterMetaType<RunStatus>();
    const PipelineSignals* relay = &shared_->relay;
    using S = PipelineSignals;
    connect(relay, &S::partial, this, &S::partial);
    connect(relay, &S::final, this, &S::final);
    connect(relay, &S::translated, this, &S::translated);
    connect(relay, &S::translation_growing, this, &S::translation_growing);
    connect(relay, &S::status, this, &S::status);
    connect(relay, &S::level, this, &S::level);
    connect(relay, &S::failed, this, &S::failed);
    connect(relay, &S::paused, this, &S::paused);
    connect(relay, &S::quota, this, &S::quota);
    connect(relay, &S::segment, this, &S::segment);
    connect(relay, &S::finished, this, &S::finished);
}

// wait(0) only polls. If the run has ended, the join is brief; otherwise the thread is handed
// over. A pipeline that was never started has nothing to join.
CaptionPipeline::~CaptionPipeline() {
    // A run nobody can see any more must not keep the microphone; a window never
    // waits for its end: the app-wide runner joins it.
    shared_->request_stop();
    if (!thread_.joinable()) return;
    if (wait(0))
        thread_.join();
    else
        task_runner().adopt(std::move(thread_));
}

// Ignored without notice once start() has been called, so the filter is not replaced under a
// running thread.
void CaptionPipeline::set_level_filter(LevelFilter filter) {
    if (!shared_->started.load()) shared_->level_filter = std::move(filter);
}

void CaptionPipeline::start() {
    // The flag is not reset here, so a pipeline runs once and a second start() does nothing.
    if (shared_->started.exchange(true)) return;
    shared_->silence_threshold = config_.silence_threshold;
    // Set before the thread exists, so isRunning() cannot miss a run that is still starting up.
    shared_->running.store(true);
    RunArgs args{config_, user_, periods_, make_parts_};
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future().share();
    thread_ = net::start_named_thread("caption-pipeline",
                                      [sh = shared_, args = std::move(args), ended]() mutable {
                                          run_thread(*sh, std::move(args));
                                          // Cleared before the promise is fulfilled: once wait()
                                          // returns true, isRunning() is already false.
                                          sh->running.store(false);
                                          ended->set_value();
                                      });
}

bool CaptionPipeline::isRunning() const {
    return shared_->running.load();
}

bool CaptionPipeline::wait(int timeout_ms) {
    // No future exists before start(), and there is nothing to wait for.
    if (!ended_.valid()) return true;
    return ended_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

void CaptionPipeline::request_stop() {
    shared_->request_stop();
}

}  // namespace norvale
