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

}  // namespace

void PipelineShared::request_stop() {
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

void PipelineRun::stop_step() {
    if (queue_) queue_->push_end();
    if (wake_) wake_->set();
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

void PipelineRun::setup() {
    queue_ = std::make_unique<AudioQueue>(ex_);
    parts_ = make_parts_(config_, user_);
    if (config_.direct_mode) emit_status({RunStatusKind::dev_mode});
    make_lanes();
    sh_.active.store(true);
    sh_.note_sound();
    pause_sec_ = config_.silence_pause_min > 0 ? config_.silence_pause_min * 60.0 : 0.0;
    wake_ = std::make_unique<net::LoopEvent>(ex_);
    // The loop takes the blocks straight from the audio thread: no thread in
    // between, and one wake-up of the loop per block.
    audio_ready_ = std::make_unique<net::LoopSignal>(ex_);
    mic_ = std::make_unique<MicCapture>(
        InputChoice::of(config_.input_device, config_.input_source),
        [this](AudioChunk chunk) { on_pcm(std::move(chunk)); }, [this](double v) { on_level(v); },
        CaptureLatency::low, [signal = audio_ready_.get()] { signal->notify(); });
    // The capture's own thread: what it did crosses to the loop as a step.
    mic_->set_event_callback([sh = &sh_](const CaptureEvent& e) {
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
            mic_failure_ = std::make_exception_ptr(AudioError(e.detail));
            sh_.stop.store(true);
            stop_step();
            return;
    }
}

void PipelineRun::on_level(double v) {
    if (!sh_.level_filter || sh_.level_filter(v)) Q_EMIT sh_.relay.level(v);
    if (v >= sh_.silence_threshold) {
        sh_.note_sound();
        if (!sh_.active.load()) wake_step();
    }
}

void PipelineRun::on_pcm(AudioChunk chunk) {
    if (sh_.stop.load() || !sh_.active.load()) return;
    if (queue_) queue_->push(std::move(chunk));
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
    session_start_ = Clock::now();
    segments_ = SegmentClock{};
    parts_.stt->on_segment = [this](const std::string& text, std::optional<double> start,
                                    std::optional<double> end) { on_segment(text, start, end); };

    for (auto& lane : lanes_) lane->start();
    intake_task_.spawn(audio_intake());
    watchdog_task_.spawn(silence_watchdog());
    heartbeat_task_.spawn(heartbeat_loop());

    std::exception_ptr failure;
    try {
        co_await stt_loop();
    } catch (...) {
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

asio::awaitable<void> PipelineRun::stt_loop() {
    while (!sh_.stop.load()) {
        try {
            co_await ensure_stt_key();
        } catch (...) {
            trace_.push_back("ensure_stt_key");
            throw;
        }
        segments_.connection_offset = since_session_start();
        co_await run_recognizer();
        // A run that ended while active: the service closed, and the run is over.
        if (sh_.stop.load() || sh_.active.load()) co_return;

        // Paused: a wake-up from before this point is stale.
        wake_->clear();
        co_await wake_->wait();
        if (sh_.stop.load()) co_return;
        queue_ = std::make_unique<AudioQueue>(ex_);
        sh_.note_sound();
        sh_.active.store(true);
        emit_status({RunStatusKind::resumed});
        Q_EMIT sh_.relay.paused(false);
    }
}

asio::awaitable<void> PipelineRun::run_recognizer() {
    TextCallback on_partial = [this](const std::string& text) {
        Q_EMIT sh_.relay.partial(q(text));
    };
    TextCallback on_final = [this](const std::string& text) { this->on_final(text); };
    StatusCallback on_status = [this](const RunStatus& status) { emit_status(status); };
    Recognizer& stt = *parts_.stt;
    try {
        co_await stt.run(*queue_, std::move(on_partial), std::move(on_final), std::move(on_status));
    } catch (...) {
        trace_.push_back(boost::core::demangle(typeid(stt).name()) + "::run");
        throw;
    }
}

void PipelineRun::on_final(const std::string& sentence) {
    Q_EMIT sh_.relay.final(q(sentence));
    for (auto& lane : lanes_) lane->push(sentence);
}

void PipelineRun::on_segment(const std::string& text, std::optional<double> rel_start,
                             std::optional<double> rel_end) {
    TimedSegment s = segments_.place(text, rel_start, rel_end, since_session_start());
    Q_EMIT sh_.relay.segment(s.start, s.end, q(s.text));
}

asio::awaitable<void> PipelineRun::silence_watchdog() {
    if (pause_sec_ <= 0) co_return;
    for (;;) {
        co_await net::sleep_for(periods_.watchdog_tick);
        if (!sh_.active.load()) continue;
        const Clock::time_point last{Clock::duration(sh_.last_sound.load())};
        if (std::chrono::duration<double>(Clock::now() - last).count() < pause_sec_) continue;
        sh_.active.store(false);
        if (queue_) queue_->push_end();
        emit_status({RunStatusKind::paused, config_.silence_pause_min});
        Q_EMIT sh_.relay.paused(true);
    }
}

void PipelineRun::make_lanes() {
    for (std::size_t i = 0; i < parts_.translators.size(); ++i) {
        LanguageTranslator& t = parts_.translators[i];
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
    parts_.translators.clear();
}

asio::awaitable<void> PipelineRun::lanes_ended() {
    for (auto& lane : lanes_) co_await lane->wait_ended();
}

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
    if (first == 1)
        for (auto& lane : lanes_) lane->cancel();
    emit_status({RunStatusKind::stopped});
}

}  // namespace norvale
