#pragma once
// Inside the caption pipeline: the state shared by the pipeline object, its
// thread and the audio thread, and the run itself, whose coroutines live on
// the run's one loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio.h"
#include "engine/audio_queue.h"
#include "engine/pipeline.h"
#include "engine/pipeline_parts.h"
#include "engine/reconnect.h"
#include "engine/stt.h"
#include "engine/translation_lane.h"
#include "net/loop.h"

namespace norvale {

class PipelineRun;

// Audio kept while the recognizer is away (30 s), replayed once it is back (at
// RunPeriods::replay_rate). A recognizer that is connected but not reading
// still gets the audio queue's own 8 s.
inline constexpr std::size_t OUTAGE_BUFFER_CHUNKS = 750;
// Usage reports kept for sending again while the backend is out of reach (an
// hour of captioning at one report a minute); the oldest goes first.
inline constexpr std::size_t MAX_UNSENT_REPORTS = 60;

// Owned jointly by the pipeline object and its thread; the loop lives here so
// that a step posted from any thread always has a loop to go to (one posted
// after the run has ended is never run).
struct PipelineShared {
    using Clock = std::chrono::steady_clock;

    boost::asio::io_context loop;
    // The run's threads emit through the relay, forwarded signal to signal to
    // the pipeline object; once that object is gone, those connections are too
    // and a late signal reaches nobody.
    PipelineSignals relay;

    std::atomic<bool> stop{false};
    std::atomic<bool> active{true};
    std::atomic<Clock::rep> last_sound{0};  // Clock ticks since its epoch
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};  // the thread has not ended yet
    double silence_threshold = 0.01;   // fixed before the thread starts

    // Which levels cross to the GUI thread; fixed before the thread starts.
    CaptionPipeline::LevelFilter level_filter;

    // Loop thread only: the run in progress, or null.
    PipelineRun* run = nullptr;

    void request_stop();

    void note_sound() { last_sound.store(Clock::now().time_since_epoch().count()); }
};

// One run, made and destroyed on the pipeline thread.
class PipelineRun {
  public:
    using Clock = std::chrono::steady_clock;

    PipelineRun(PipelineShared& shared, RunConfig config, std::optional<User> user,
                RunPeriods periods, CaptionPipeline::PartsFactory make_parts);
    ~PipelineRun();

    // Setup, stt_loop and the shutdown; throws the run's failure.
    boost::asio::awaitable<void> run();

    // Steps posted to the loop.
    void stop_step();
    void wake_step();
    // What the capture did by itself (its thread posts it here).
    void on_capture_event(const CaptureEvent& e);

    // Where the failure arose, innermost first.
    const std::vector<std::string>& trace() const { return trace_; }

  private:
    void setup();
    // The audio queue for a new connection.
    void fresh_queue();
    boost::asio::awaitable<void> stt_loop();
    // One connection attempt: the key, then the recognizer until it returns.
    boost::asio::awaitable<void> connect_and_stream();
    boost::asio::awaitable<void> run_recognizer();
    boost::asio::awaitable<void> recognize_with_replay();
    // Feeds the kept audio to a connection that has just come up, then lets
    // the microphone's blocks go straight to it again.
    boost::asio::awaitable<void> replay_backlog();
    // Ends when a stop arrives while the connection is not up yet.
    boost::asio::awaitable<void> stop_while_connecting();
    // A failed attempt: rethrows a refusal, or one past the give-up bound;
    // otherwise keeps the audio not sent and waits for the next attempt.
    boost::asio::awaitable<void> after_failure(std::exception_ptr failure);
    void on_connected();
    void keep_for_replay(AudioQueue::Stamped chunk, bool oldest = false);
    boost::asio::awaitable<void> silence_watchdog();
    // The microphone's blocks, delivered on the loop as the audio thread signals them.
    boost::asio::awaitable<void> audio_intake();
    void on_level(double v);
    void on_pcm(AudioChunk chunk);
    void make_lanes();
    boost::asio::awaitable<void> lanes_ended();
    boost::asio::awaitable<void> shutdown();
    // Metering (server mode).
    boost::asio::awaitable<void> ensure_stt_key();
    boost::asio::awaitable<void> heartbeat_loop();
    struct UsageReport {
        double seconds = 0.0;
        std::string key;  // its Idempotency-Key, the same every time it is sent
    };
    enum class ReportOutcome { done, again, end };
    boost::asio::awaitable<ReportOutcome> send_report(const UsageReport& report);

    void on_final(const std::string& sentence);
    void on_segment(const std::string& text, std::optional<double> rel_start,
                    std::optional<double> rel_end);
    double since_session_start() const;
    void emit_status(RunStatus status);
    void emit_quota(double remaining, double allowance, const std::string& plan);

    PipelineShared& sh_;
    boost::asio::any_io_executor ex_;
    RunConfig config_;
    std::optional<User> user_;
    RunPeriods periods_;
    CaptionPipeline::PartsFactory make_parts_;

    RunParts parts_;
    std::unique_ptr<AudioQueue> queue_;
    // The caption language's first, then one per extra caption language.
    std::vector<std::unique_ptr<TranslationLane>> lanes_;
    std::unique_ptr<net::LoopEvent> wake_;
    // Outlives the microphone, whose audio thread signals it.
    std::unique_ptr<net::LoopSignal> audio_ready_;
    std::unique_ptr<MicCapture> mic_;
    std::exception_ptr mic_failure_;  // the capture ended mid-run
    double pause_sec_ = 0.0;
    Clock::time_point session_start_;
    SegmentClock segments_;
    double key_expiry_ = 0.0;  // wall-clock seconds since the epoch

    // While away_ the microphone's blocks go to the backlog, to be replayed:
    // from a failed connection until its successor has caught up.
    bool away_ = false;
    std::deque<AudioQueue::Stamped> backlog_;
    std::optional<Clock::time_point> offline_since_;
    Outage outage_;
    bool replay_connection_ = false;  // this connection began with the backlog
    // Session time of a block minus its arrival: how the last connection that
    // began without a backlog placed its audio.
    double clock_shift_ = 0.0;
    std::unique_ptr<net::LoopEvent> connected_;
    std::unique_ptr<net::LoopEvent> stopping_;
    Backoff backoff_;
    int key_refusals_ = 0;     // in a row, since the last connection came up
    double unsent_sec_ = 0.0;  // audio dropped beyond the buffer, not yet off the meter
    const char* attempt_step_ = "";

    // The run's tasks beside stt_loop.
    net::LoopTask watchdog_task_;
    net::LoopTask heartbeat_task_;
    net::LoopTask intake_task_;
    std::vector<std::string> trace_;
};

}  // namespace norvale
