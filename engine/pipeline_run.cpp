/*
 * Drives one captioning run on its Asio loop, through setup, streaming, outages, pauses and
 * shutdown. Audio blocks go to queue_, or to backlog_ while away_ is set, and the recognizer reads
 * them from the queue; its finished sentences go out as signals and into every translation lane.
 * stt_loop() connects again after each failure that after_failure() lets pass, while the watchdog
 * and the heartbeat run beside it. State such as queue_ and away_ has no lock, so other threads
 * must reach it by posting a step to the loop.
 */
#include "engine/pipeline_run.h"

#include <boost/asio/post.hpp>

#include <boost/core/demangle.hpp>

#include <typeinfo>

#include "net/loop.h"

namespace norvale {

namespace asio = boost::asio;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr double BLOCK_SEC = BLOCK_MS / 1000.0;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

void PipelineShared::request_stop() {
    // The flag comes before the step, so whatever the step wakes already sees the stop. The step
    // looks up `run` on the loop because the run may be gone by then.
    stop.store(true);
    if (running.load()) {
        net::post_step(loop.get_executor(), [this] {
            if (run) run->stop_step();
        });
    }
}

PipelineRun::PipelineRun(PipelineShared& shared, RunConfig config, std::optional<User> user,
                         RunPeriods periods, CaptionPipeline::PartsFactory make_parts)
    : sh_(shared),
      ex_(shared.loop.get_executor()),
      config_(std::move(config)),
      user_(std::move(user)),
      periods_(periods),
      make_parts_(std::move(make_parts)),
      watchdog_task_(ex_),
      heartbeat_task_(ex_),
      intake_task_(ex_) {}

PipelineRun::~PipelineRun() = default;

// Wakes each place where a run may be waiting: the recognizer reading the queue, a pause or retry
// delay, and a replay connection being opened. The pointers are null until setup() has made them.
void PipelineRun::stop_step() {
    if (queue_) queue_->push_end();
    if (wake_) wake_->set();
    if (stopping_) stopping_->set();
}

void PipelineRun::wake_step() {
    if (wake_) wake_->set();
}

void PipelineRun::emit_status(RunStatus status) {
    Q_EMIT sh_.relay.status(status);
}

double PipelineRun::since_session_start() const {
    return std::chrono::duration<double>(Clock::now() - session_start_).count();
}

void PipelineRun::fresh_queue() {
    queue_ = std::make_unique<AudioQueue>(ex_);
    // Only a recognizer that reports what it has heard has its taken blocks kept, for
    // take_unheard() to give back after a failure.
    if (parts_.stt && parts_.stt->tells_heard()) queue_->keep_taken(OUTAGE_BUFFER_CHUNKS);
}

// The microphone starts last, because its callbacks use the queue, the events and the active flag
// prepared above. A throw from here ends the run before any task is spawned.
void PipelineRun::setup() {
    parts_ = make_parts_(config_, user_);
    fresh_queue();
    if (config_.direct_mode) emit_status({RunStatusKind::dev_mode});
    make_lanes();
    sh_.active.store(true);
    sh_.note_sound();
    // Zero or less turns the pause off, and silence_watchdog() then returns at once; 2 minutes
    // become 120 s.
    pause_sec_ = config_.silence_pause_min > 0 ? config_.silence_pause_min * 60.0 : 0.0;
    wake_ = std::make_unique<net::LoopEvent>(ex_);
    connected_ = std::make_unique<net::LoopEvent>(ex_);
    stopping_ = std::make_unique<net::LoopEvent>(ex_);
    // The loop takes the blocks straight from the audio thread: no thread in
    // between, and one wake-up of the loop per block.
    audio_ready_ = std::make_unique<net::LoopSignal>(ex_);
    mic_ = std::make_unique<MicCapture>(
        InputChoice::of(config_.input_device, config_.input_source),
        [this](AudioChunk chunk) { on_pcm(std::move(chunk)); }, [this](double v) { on_level(v); },
        CaptureLatency::low, [signal = audio_ready_.get()] { signal->notify(); });
    // The capture's own thread: what it did crosses to the loop as a step.
    mic_->set_event_callback([sh = &sh_](const CaptureEvent& e) {
        // The event is copied into the step, and the step checks `run` again, since the run may
        // have ended before the loop gets to it.
        net::post_step(sh->loop.get_executor(), [sh, e] {
            if (sh->run) sh->run->on_capture_event(e);
        });
    });
    mic_->start();
}

void PipelineRun::on_capture_event(const CaptureEvent& e) {
    switch (e.kind) {
        case CaptureEventKind::fell_back:
            emit_status({RunStatusKind::input_fell_back, 0.0, e.detail});
            return;
        case CaptureEventKind::reconnected:
            emit_status({RunStatusKind::input_reconnected});
            return;
        case CaptureEventKind::lost:
            // The device went away mid-run: the run ends as a capture failure.
            if (mic_failure_) return;
            // Stored rather than thrown: run() raises it after the shutdown, unless the
            // recognizer's own failure comes first. A second loss changes nothing.
            mic_failure_ = std::make_exception_ptr(AudioError(e.detail));
            sh_.stop.store(true);
            stop_step();
            return;
    }
}

// The filter holds back only the signal. Every level is still tested against the silence
// threshold, and a loud one during a pause wakes stt_loop().
void PipelineRun::on_level(double v) {
    if (!sh_.level_filter || sh_.level_filter(v)) Q_EMIT sh_.relay.level(v);
    if (v >= sh_.silence_threshold) {
        sh_.note_sound();
        if (!sh_.active.load()) wake_step();
    }
}

void PipelineRun::on_pcm(AudioChunk chunk) {
    if (sh_.stop.load() || !sh_.active.load()) return;
    // The stamp is the time of arrival, so it marks about the end of the block; the timing code
    // subtracts BLOCK_SEC to find where the audio began.
    const double at = since_session_start();
    if (away_) {
        keep_for_replay({std::move(chunk), at});
    } else if (queue_) {
        queue_->push(std::move(chunk), at);
    }
}

void PipelineRun::keep_for_replay(AudioQueue::Stamped chunk, bool oldest) {
    if (backlog_.size() >= OUTAGE_BUFFER_CHUNKS) {
        if (oldest) return;  // older than everything kept: it is the one to go
        backlog_.pop_front();
        // Counted twice on purpose: lost_sec goes into the reconnected status, while
        // heartbeat_loop() takes unsent_sec_ off the reported usage.
        outage_.lost_sec += BLOCK_SEC;
        unsent_sec_ += BLOCK_SEC;
    }
    if (oldest) {
        backlog_.push_front(std::move(chunk));
    } else {
        backlog_.push_back(std::move(chunk));
    }
}

asio::awaitable<void> PipelineRun::audio_intake() {
    for (;;) {
        co_await audio_ready_->wait();
        mic_->deliver();
    }
}

asio::awaitable<void> PipelineRun::run() {
    try {
        setup();
    } catch (...) {
        trace_.push_back("run setup");
        throw;
    }
    emit_status({RunStatusKind::mic_started});
    // Zero of the session timeline. It must be set before the intake is spawned, since on_pcm()
    // stamps blocks against it.
    session_start_ = Clock::now();
    segments_ = SegmentClock{};
    parts_.stt->on_segment = [this](const std::string& text, std::optional<double> start,
                                    std::optional<double> end) { on_segment(text, start, end); };
    // Looks up queue_ at each call, because fresh_queue() replaces it during the run.
    parts_.stt->on_heard = [this](double sec) { queue_->heard_through(sec); };

    for (auto& lane : lanes_) lane->start();
    intake_task_.spawn(audio_intake());
    watchdog_task_.spawn(silence_watchdog());
    heartbeat_task_.spawn(heartbeat_loop());

    std::exception_ptr failure;
    try {
        co_await stt_loop();
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block, and the shutdown
        // must run whether streaming failed or not.
        failure = std::current_exception();
        trace_.push_back("stt_loop");
    }
    co_await shutdown();
    if (!failure && mic_failure_) {
        failure = mic_failure_;
        trace_.push_back("microphone");
    }
    if (failure) std::rethrow_exception(failure);
}

// One turn is one connection. After a failure that after_failure() lets pass, an active run
// connects again. A connection that ends without failure ends the run if it is still active; if
// the watchdog has cleared `active`, the loop waits here for sound or a stop.
asio::awaitable<void> PipelineRun::stt_loop() {
    while (!sh_.stop.load()) {
        std::exception_ptr failure;
        try {
            co_await connect_and_stream();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The network failing a run the user is ending is no failure of it.
            if (sh_.stop.load() && failure_course(failure) == FailureCourse::retry) co_return;
            co_await after_failure(failure);
            if (sh_.stop.load()) co_return;
            if (sh_.active.load()) continue;
            // Silence paused the run while the recognizer was away: nothing to replay.
            away_ = false;
            backlog_.clear();
            offline_since_.reset();
        } else if (sh_.stop.load() || sh_.active.load()) {
            // A run that ended while active: the service closed, and the run is over.
            co_return;
        }

        // Paused: a wake-up from before this point is stale.
        wake_->clear();
        // A stop cannot be lost to the clear: the flag was tested just before, and request_stop()
        // sets it before posting the step that sets wake_.
        co_await wake_->wait();
        if (sh_.stop.load()) co_return;
        // The watchdog put an end marker into the old queue, which would end the next connection
        // too.
        fresh_queue();
        sh_.note_sound();
        sh_.active.store(true);
        emit_status({RunStatusKind::resumed});
        Q_EMIT sh_.relay.paused(false);
    }
}

asio::awaitable<void> PipelineRun::connect_and_stream() {
    // Stays set if the key request throws, so that after_failure() can name the step that failed.
    attempt_step_ = "ensure_stt_key";
    co_await ensure_stt_key();
    attempt_step_ = "";
    // A copy for the whole connection: away_ turns false once the backlog is sent, but
    // on_segment() must go on timing this connection by its queue.
    replay_connection_ = away_;
    connected_->clear();
    if (!away_) {
        segments_.connection_offset = since_session_start();
        co_await run_recognizer();
        co_return;
    }
    // Each attempt reads a queue of its own, so that its times begin at the
    // replay's first block.
    fresh_queue();
    stopping_->clear();
    // Tested after the clear, so a stop that came before it is not missed.
    if (sh_.stop.load()) co_return;
    co_await net::first_to_end(recognize_with_replay(), stop_while_connecting());
}

asio::awaitable<void> PipelineRun::recognize_with_replay() {
    // The replay does not end by itself, so the recognizer's end is what closes the pair.
    co_await net::first_to_end(run_recognizer(), replay_backlog());
}

// Ending first, before the connection is open, abandons the attempt, so a stop need not wait for
// it. The long sleep only keeps this side from ending first.
asio::awaitable<void> PipelineRun::stop_while_connecting() {
    co_await stopping_->wait();
    // Once connected, the end-of-audio marker ends the connection as usual.
    if (connected_->is_set()) co_await net::sleep_for(std::chrono::hours(24 * 365));
}

// Sends the backlog a little faster than real time. New blocks still join its tail meanwhile, so
// at a rate of 1.25 it shrinks by 0.25 s each second, and 10 s kept take about 40 s to clear.
asio::awaitable<void> PipelineRun::replay_backlog() {
    co_await connected_->wait();
    const auto begun = Clock::now();
    const auto per_chunk = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(BLOCK_SEC / periods_.replay_rate));
    std::size_t fed = 0;
    while (!backlog_.empty() && !sh_.stop.load()) {
        AudioQueue::Stamped next = std::move(backlog_.front());
        backlog_.pop_front();
        queue_->push(std::move(next.chunk), next.at);
        ++fed;
        // Counted from the start of the replay, not from the previous block, so late wake-ups do
        // not add up.
        const auto due = begun + per_chunk * fed;
        if (const auto now = Clock::now(); due > now) co_await net::sleep_for(due - now);
    }
    // Nothing suspends between finding the backlog empty and this line, so the next block goes
    // straight to queue_ behind the replayed ones.
    away_ = false;
    emit_status({RunStatusKind::caught_up});
    // Lives as long as the connection, which ends the pair.
    co_await net::sleep_for(std::chrono::hours(24 * 365));
}

void PipelineRun::on_connected() {
    // Only refusals in a row count against the key, so a connection that opens clears them.
    key_refusals_ = 0;
    backoff_.reset();
    connected_->set();
    // No outage was under way, as with the first connection or one after a pause.
    if (!offline_since_) return;
    RunStatus status{RunStatusKind::reconnected};
    outage_.offline_sec = seconds(Clock::now() - *offline_since_);
    outage_.replayed_sec = static_cast<double>(backlog_.size()) * BLOCK_SEC;
    status.outage = outage_;
    offline_since_.reset();
    emit_status(status);
}

// Returns when another attempt should follow, after the delay for it; throws the failure again
// when the run must end.
asio::awaitable<void> PipelineRun::after_failure(std::exception_ptr failure) {
    const auto refused = [&] {
        const Recognizer& stt = *parts_.stt;
        trace_.push_back(*attempt_step_ ? std::string(attempt_step_)
                                        : boost::core::demangle(typeid(stt).name()) + "::run");
        std::rethrow_exception(failure);
    };
    const FailureCourse course = failure_course(failure);
    if (course == FailureCourse::refused) refused();
    if (course == FailureCourse::refresh_key) {
        // A key refused twice in a row is refused; without a backend there is
        // no other key to try.
        if (!parts_.api || ++key_refusals_ > 1) refused();
        // Makes ensure_stt_key() fetch a new key at the next attempt. The first refusal gets here;
        // a second without a connection in between ends the run.
        key_expiry_ = 0.0;
    }
    const auto now = Clock::now();
    if (!offline_since_) {
        // Later failures of the same outage leave this alone, so the give-up period runs from the
        // first one.
        offline_since_ = now;
        outage_ = {};
        emit_status({RunStatusKind::reconnecting});
    }
    // A connection opened without a backlog placed its audio at its attempt;
    // the replay's blocks keep to the same clock.
    if (const auto first = queue_->first_taken_at(); first && !replay_connection_)
        clock_shift_ = segments_.connection_offset - (*first - BLOCK_SEC);
    // What the recognizer never took goes back in front of what came since.
    std::deque<AudioQueue::Stamped> untaken = queue_->take_unheard();
    // Walked backwards because each block goes to the front: 1, 2 ahead of a waiting 3 are put
    // back as 2, then 1, giving 1, 2, 3. If room runs out, the oldest are left out.
    for (auto it = untaken.rbegin(); it != untaken.rend(); ++it)
        keep_for_replay(std::move(*it), true);
    away_ = true;
    if (now - *offline_since_ >= periods_.reconnect_give_up) refused();

    // A new key is tried at once; other failures wait for the backoff.
    const auto delay = course == FailureCourse::refresh_key
                           ? std::chrono::milliseconds(0)
                           : backoff_.next(service_answered(failure));
    wake_->clear();
    // stop_step() cuts the delay short, and stt_loop() then sees the flag.
    co_await net::first_to_end(wake_->wait(), net::sleep_for(delay));
}

asio::awaitable<void> PipelineRun::run_recognizer() {
    TextCallback on_partial = [this](const std::string& text) {
        Q_EMIT sh_.relay.partial(q(text));
    };
    TextCallback on_final = [this](const std::string& text) { this->on_final(text); };
    StatusCallback on_status = [this](const RunStatus& status) {
        using K = RunStatusKind;
        // Handled ahead of the filter below, because a replay waits for connected_ even when the
        // line itself is held back.
        if (status.kind == K::connected) on_connected();
        // Attempts during an outage make no lines: the outage is logged once.
        const bool attempt_line = status.kind == K::connecting || status.kind == K::connected ||
                                  status.kind == K::connect_refused;
        if (replay_connection_ && attempt_line) return;
        emit_status(status);
    };
    Recognizer& stt = *parts_.stt;
    co_await stt.run(*queue_, std::move(on_partial), std::move(on_final), std::move(on_status));
}

void PipelineRun::on_final(const std::string& sentence) {
    Q_EMIT sh_.relay.final(q(sentence));
    for (auto& lane : lanes_) lane->push(sentence);
}

// On a replay connection the recognizer's zero is the first block taken. Suppose blocks of 0.1 s
// and a first connection placed at 5.0 whose first block was stamped 5.4: clock_shift_ is 5.0 -
// 5.3 = -0.3. A replay starting with a block stamped 65.4 then gets the offset 65.0, and a
// sentence at 2 to 4 s lands at 67 to 69.
void PipelineRun::on_segment(const std::string& text, std::optional<double> rel_start,
                             std::optional<double> rel_end) {
    double now = since_session_start();
    if (replay_connection_) {
        // The connection's audio began with the replay's first block, and a
        // sentence without times ends about where the recognizer has read to.
        if (auto first = queue_->first_taken_at())
            segments_.connection_offset = *first - BLOCK_SEC + clock_shift_;
        if (auto last = queue_->last_taken_at()) now = *last + clock_shift_;
    }
    TimedSegment s = segments_.place(text, rel_start, rel_end, now);
    Q_EMIT sh_.relay.segment(s.start, s.end, q(s.text));
}

asio::awaitable<void> PipelineRun::silence_watchdog() {
    if (pause_sec_ <= 0) co_return;
    for (;;) {
        co_await net::sleep_for(periods_.watchdog_tick);
        if (!sh_.active.load()) continue;
        // last_sound holds bare steady clock ticks, turned back into a time point here.
        const Clock::time_point last{Clock::duration(sh_.last_sound.load())};
        if (std::chrono::duration<double>(Clock::now() - last).count() < pause_sec_) continue;
        sh_.active.store(false);
        // The end marker lets the recognizer finish normally; stt_loop() then finds the run
        // inactive and waits instead of ending.
        if (queue_) queue_->push_end();
        emit_status({RunStatusKind::paused, config_.silence_pause_min});
        Q_EMIT sh_.relay.paused(true);
    }
}

void PipelineRun::make_lanes() {
    for (std::size_t i = 0; i < parts_.translators.size(); ++i) {
        LanguageTranslator& t = parts_.translators[i];
        // The rules go by position, and the caption language's translator is first.
        const LaneRules rules = lane_rules(i);
        lanes_.push_back(std::make_unique<TranslationLane>(
            ex_, t.lang, std::move(t.translator), rules,
            [this, lang = q(t.lang)](const std::string& text, const std::string& translation) {
                Q_EMIT sh_.relay.translated(lang, q(text), q(translation));
            },
            [this, lang = t.lang, status = rules.failure_status](std::exception_ptr failure) {
                emit_status({status, 0.0, lang, std::move(failure)});
            },
            [this, lang = q(t.lang)](const std::string& text, const std::string& so_far) {
                Q_EMIT sh_.relay.translation_growing(lang, q(text), q(so_far));
            }));
    }
    // Each translator now belongs to its lane, and the callbacks hold copies of the language, so
    // nothing refers to these entries.
    parts_.translators.clear();
}

asio::awaitable<void> PipelineRun::lanes_ended() {
    // Waiting in turn is enough: this returns once the slowest lane has ended.
    for (auto& lane : lanes_) co_await lane->wait_ended();
}

// The side tasks go first, so none of them can pause the run or report usage while it winds down.
// The microphone stops before the lanes are told to finish, and `stopped` comes after the lanes
// have ended or been cancelled.
asio::awaitable<void> PipelineRun::shutdown() {
    watchdog_task_.cancel();
    heartbeat_task_.cancel();
    intake_task_.cancel();
    try {
        mic_->stop();  // delivers the last blocks here
    } catch (const AudioError&) {
        // The stream is forgotten all the same; the run is over either way.
    }
    // Every language gets the same bound, all at once.
    for (auto& lane : lanes_) lane->finish();
    const std::size_t first =
        co_await net::first_to_end(lanes_ended(), net::sleep_for(periods_.translation_drain));
    // Index 1 is the sleep: the drain period ran out with a lane still working.
    if (first == 1)
        for (auto& lane : lanes_) lane->cancel();
    emit_status({RunStatusKind::stopped});
}

}  // namespace norvale
