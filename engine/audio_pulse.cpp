/*
 * Captures from a PulseAudio server, and lists its sources, by driving a private pa_mainloop. For
 * a capture, start() creates the loop and a thread, then waits on a promise until that thread
 * reports; run() builds one Session per connection, and samples go from the read callback through
 * the block assembler, and for a mix the StreamMixer, to the block sink. The libpulse callbacks
 * run inside the loop's dispatch on the capture thread, so session state needs no lock. A running
 * loop is reached from outside through the stopping flag and a wake-up, and is freed only after
 * the join.
 */
#include "engine/audio_pulse.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <future>
#include <string_view>
#include <utility>

#include "engine/audio_mix.h"

namespace norvale {

namespace {

using Clock = std::chrono::steady_clock;

// A fragment of one block: one wake-up of the capture thread per block.
constexpr std::uint32_t FRAGMENT_BYTES = BLOCK_FRAMES * sizeof(std::int16_t);
// The second stream of a mix is only queued, so it may come in larger pieces.
constexpr std::uint32_t MIX_FRAGMENT_BYTES = 2 * FRAGMENT_BYTES;
constexpr auto CONNECT_BOUND = std::chrono::milliseconds(2000);
// Applies to each stream opened, not to the whole choice: a mix opens two, and a missing named
// source leads to a second try, so start() allows for two of these.
constexpr auto OPEN_BOUND = std::chrono::milliseconds(5000);
// A server that restarts is back within a second or two; one gone longer has
// ended the capture.
constexpr auto RECONNECT_BOUND = std::chrono::milliseconds(15000);
constexpr auto RECONNECT_PAUSE = std::chrono::milliseconds(200);

// The text for the context's latest failure, so call it before another operation on the context
// can replace the error. Without a context it is the text for an unknown error.
std::string pulse_message(pa_context* ctx) {
    return pa_strerror(ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN);
}

// One mono frame is a single two-byte sample, so 640 samples make a fragment of 1280 bytes.
// on_read uses the bytes directly as int16_t, which matches this format on a little-endian host.
pa_sample_spec capture_spec() {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = SAMPLE_RATE;
    spec.channels = CHANNELS;
    return spec;
}

// Runs the loop's events until `done` holds, the deadline passes or, when
// given, `stopping` is set (stop() wakes the loop for it).
template <class Pred>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Pred done,
               const std::atomic<bool>* stopping = nullptr) {
    // The condition is tested before the flag and the deadline, so one that already holds succeeds
    // even when no time is left.
    while (!done()) {
        if (stopping && stopping->load()) return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        // The timeout is in microseconds and capped at one second, which keeps it within an int;
        // with 5 s left the loop just waits again. A remainder under a microsecond becomes 0, a
        // poll that does not block.
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(us, 1'000'000))) < 0)
            return false;
        if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

// A context of its own loop, connected without spawning a server.
class Connection {
  public:
    // The loop is borrowed and must outlive this object. The context copies the property list, so
    // the list can be freed at once.
    explicit Connection(pa_mainloop* loop) : loop_(loop) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Norvale");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "norvale");
        ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "Norvale", props);
        pa_proplist_free(props);
    }
    ~Connection() {
        if (!ctx_) return;
        // Disconnecting changes the context's state, which would call back into a Session that is
        // being destroyed, so the callbacks are removed first.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False when no server answered within `bound`.
    bool connect(std::chrono::milliseconds bound, const std::atomic<bool>* stopping = nullptr) {
        if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        run_until(
            loop_, Clock::now() + bound,
            [this] {
                const auto st = pa_context_get_state(ctx_);
                return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
            },
            stopping);
        // The wait also ends when the context fails, so its result says nothing about success; the
        // final state does.
        return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    }

    bool good() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    pa_context* get() const { return ctx_; }

  private:
    pa_mainloop* loop_;
    pa_context* ctx_ = nullptr;
};

// Gathers the replies to three requests. `pending` drops by one as each request finishes, and the
// wait ends at zero.
struct Listing {
    std::string default_source, default_sink;
    std::vector<SoundSource> inputs, monitors;
    int pending = 3;
    bool failed = false;
};

}  // namespace

// Returns nullopt when no server answers, so a caller can turn to another source of devices, but
// throws once a connected server fails to deliver the lists. The bound applies to the connection
// and to the listing separately, so the call can take about twice as long.
std::optional<std::vector<SoundSource>> list_sound_sources(std::chrono::milliseconds bound) {
    std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> loop(pa_mainloop_new(), pa_mainloop_free);
    if (!loop) return std::nullopt;
    Connection conn(loop.get());
    if (!conn.connect(bound)) return std::nullopt;
    Listing l;
    // Must be requested before the sinks, because the sink callback compares each name with
    // default_sink to mark the default output.
    pa_operation_unref(pa_context_get_server_info(
        conn.get(),
        [](pa_context*, const pa_server_info* i, void* u) {
            auto& l = *static_cast<Listing*>(u);
            if (i) {
                l.default_source = i->default_source_name ? i->default_source_name : "";
                l.default_sink = i->default_sink_name ? i->default_sink_name : "";
            }
            --l.pending;
        },
        &l));
    pa_operation_unref(pa_context_get_source_info_list(
        conn.get(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
            auto& l = *static_cast<Listing*>(u);
            // Monitor sources are left out here; they are added from the sink list, which has the
            // output's own description.
            if (i && i->monitor_of_sink == PA_INVALID_INDEX)
                l.inputs.push_back({i->name, i->description ? i->description : i->name});
            // The callback gets eol 0 with each entry, a positive value after the last and a
            // negative one on an error, so a list is counted as finished once either way.
            if (eol < 0) l.failed = true;
            if (eol != 0) --l.pending;
        },
        &l));
    pa_operation_unref(pa_context_get_sink_info_list(
        conn.get(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
            auto& l = *static_cast<Listing*>(u);
            // An output's sound goes by the output's name, not "Monitor of ...".
            if (i && i->monitor_source_name)
                l.monitors.push_back({i->monitor_source_name,
                                      i->description ? i->description : i->name, true,
                                      i->name == std::string_view(l.default_sink)});
            if (eol < 0) l.failed = true;
            if (eol != 0) --l.pending;
        },
        &l));
    if (!run_until(loop.get(), Clock::now() + bound,
                   [&] { return l.pending <= 0 || !conn.good(); }) ||
        l.failed || !conn.good())
        throw AudioError(pulse_message(conn.get()));
    std::vector<SoundSource> out;
    for (auto& s : l.inputs) {
        // Marked only after all replies are in, so this comparison doesn't depend on which arrived
        // first.
        s.is_default = s.name == l.default_source;
        out.push_back(std::move(s));
    }
    for (auto& m : l.monitors) out.push_back(std::move(m));
    return out;
}

// What start() waits for from the thread.
struct PulseCapture::Start {
    enum class Result { started, no_server, failed };
    std::promise<std::pair<Result, std::string>> promise;
    bool told = false;
    // A promise accepts one value and a second set_value would throw, so only the first report
    // counts.
    void tell(Result r, std::string msg = {}) {
        if (told) return;
        told = true;
        promise.set_value({r, std::move(msg)});
    }
};

// One connection to the server and the streams of the choice on it; lives on
// the capture's thread.
class PulseCapture::Session {
  public:
    // The reason decides what run() does next: server_lost leads to new attempts, device_lost ends
    // the capture with an event, and stopped ends it silently.
    enum class End { running, stopped, server_lost, device_lost };

    Session(PulseCapture& owner, pa_mainloop* loop, StreamMixer& mixer)
        : owner_(owner), loop_(loop), conn_(loop), mixer_(mixer) {}
    // The streams belong to the context, so they are closed here, before the conn_ member is
    // destroyed and disconnects it.
    ~Session() {
        for (auto& s : streams_) close(s);
    }

    bool connect(std::chrono::milliseconds bound) {
        // With the stop flag passed on, stop() can cut this wait short, during a reconnection too.
        if (!conn_.connect(bound, &owner_.stopping_)) return false;
        pa_context_set_state_callback(conn_.get(), &Session::on_context_state, this);
        pa_context_set_subscribe_callback(conn_.get(), &Session::on_server_event, this);
        pa_operation_unref(
            pa_context_subscribe(conn_.get(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        return true;
    }

    // Opens the choice's streams and waits until they record. Empty on
    // success, else the server's message.
    std::string open(const std::string& choice) {
        if (choice == MIXED_SOURCES) {
            // The order matters: on_read takes the stream at index 1 for the secondary one, and
            // the microphone at index 0 sets the pace. Both entries exist before either opens, so
            // even the first samples take the mixing path.
            streams_.push_back({Role::follow_input, {}});
            streams_.push_back({Role::follow_output, {}, true});
        } else if (choice == DEFAULT_INPUT_SOURCE) {
            streams_.push_back({Role::follow_input, {}});
        } else if (choice == DEFAULT_OUTPUT_SOUND) {
            streams_.push_back({Role::follow_output, {}});
        } else {
            streams_.push_back({Role::named, choice});
        }
        for (auto& s : streams_) {
            std::string err = open_one(s);
            // A source saved in an earlier session may be gone: the default input.
            if (!err.empty() && s.role == Role::named &&
                pa_context_errno(conn_.get()) == PA_ERR_NOENTITY && conn_.good()) {
                // Reported before `s` is overwritten, since the detail is the missing source's
                // name. The replacement lasts for this session only: a reconnection calls open()
                // with the original choice and tries the named source again.
                if (owner_.on_event_) owner_.on_event_({CaptureEventKind::fell_back, s.device});
                close(s);
                s = {Role::follow_input, {}};
                err = open_one(s);
            }
            if (!err.empty()) return err;
        }
        return {};
    }

    // Runs the loop until the session ends or stop() is asked for.
    End run() {
        // From here on a failing stream ends the session through on_stream_state; until now open()
        // handled such failures.
        running_ = true;
        while (end_ == End::running && !owner_.stopping_.load())
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return End::server_lost;
        // A requested stop wins over a loss noticed at the same time, so it causes neither a lost
        // event nor a reconnection.
        return owner_.stopping_.load() ? End::stopped : end_;
    }

    const std::string& message() const { return message_; }
    bool good() const { return conn_.good(); }

  private:
    enum class Role { named, follow_input, follow_output };
    struct Stream {
        Role role;
        std::string device;  // named: the source
        bool secondary = false;
        pa_stream* pa = nullptr;
    };

    std::string open_one(Stream& s) {
        const pa_sample_spec spec = capture_spec();
        s.pa = pa_stream_new(conn_.get(), s.secondary ? "Computer sound" : "Captions input", &spec,
                             nullptr);
        if (!s.pa) return pulse_message(conn_.get());
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server. For recording it is fragsize that sets the
        // pace: 1280 bytes per wake-up with one block, 2560 with two.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = s.secondary ? MIX_FRAGMENT_BYTES : FRAGMENT_BYTES * owner_.fragment_blocks_;
        // A chosen device is not moved elsewhere when it goes: the run ends, as the
        // user asked for that one. The followers go wherever the defaults go.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        if (s.role == Role::named)
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        // A null device makes the server pick its default source, which is what follow_input
        // needs.
        const char* dev = nullptr;
        if (s.role == Role::named) dev = s.device.c_str();
        if (s.role == Role::follow_output) dev = DEFAULT_OUTPUT_SOUND;
        // Set before connecting, so no state change or first fragment goes by unnoticed.
        pa_stream_set_read_callback(s.pa, &Session::on_read, this);
        pa_stream_set_state_callback(s.pa, &Session::on_stream_state, this);
        if (pa_stream_connect_record(s.pa, dev, &attr, flags) < 0)
            return pulse_message(conn_.get());
        run_until(loop_, Clock::now() + OPEN_BOUND, [&] {
            const auto st = pa_stream_get_state(s.pa);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        if (pa_stream_get_state(s.pa) == PA_STREAM_READY) return {};
        // Still in a good state but not ready means that OPEN_BOUND ran out. The context may then
        // hold no error to quote, hence a text of its own.
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s.pa)))
            return "the sound server did not open the stream";
        return pulse_message(conn_.get());
    }

    void close(Stream& s) {
        if (!s.pa) return;
        // Without callbacks, the disconnect below can't be mistaken for a lost device. The null
        // pointer left at the end makes a second close() do nothing.
        pa_stream_set_read_callback(s.pa, nullptr, nullptr);
        pa_stream_set_state_callback(s.pa, nullptr, nullptr);
        pa_stream_disconnect(s.pa);
        pa_stream_unref(s.pa);
        s.pa = nullptr;
    }

    static void on_read(pa_stream* p, std::size_t, void* self) {
        auto& me = *static_cast<Session*>(self);
        const bool secondary = me.streams_.size() > 1 && p == me.streams_[1].pa;
        while (pa_stream_readable_size(p) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means an empty buffer, with nothing to drop. A hole has a size but no
            // data, and still has to be dropped to reach what follows.
            if (pa_stream_peek(p, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (no data) is audio the server lost: simply missing.
            if (data) {
                const auto* samples = static_cast<const std::int16_t*>(data);
                const std::size_t n = bytes / sizeof(std::int16_t);
                if (secondary)
                    me.mixer_.push_secondary(samples, n);
                else
                    me.take(samples, n);
            }
            // The peeked memory is valid only until this call, so the samples must have been
            // consumed or copied by now. Without it the next peek would return the same fragment.
            pa_stream_drop(p);
        }
    }

    // With the assembler empty, 1000 samples give one block of 640 and leave 360 waiting for the
    // next fragment.
    void take(const std::int16_t* samples, std::size_t n) {
        owner_.assembler_.feed(samples, n, [this](const std::int16_t* block) {
            if (streams_.size() < 2) {
                owner_.on_block_(block);
                return;
            }
            // The block may lie in the server's read-only fragment, while mix() writes in place,
            // so it works on a copy.
            std::copy_n(block, BLOCK_FRAMES, mixed_.begin());
            mixer_.mix(mixed_.data());
            owner_.on_block_(mixed_.data());
        });
    }

    static void on_context_state(pa_context* c, void* self) {
        auto& me = *static_cast<Session*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && me.end_ == End::running)
            me.end_ = End::server_lost;
    }

    static void on_stream_state(pa_stream* p, void* self) {
        auto& me = *static_cast<Session*>(self);
        // Before run(), open() reads the states itself (and may fall back).
        if (!me.running_ || PA_STREAM_IS_GOOD(pa_stream_get_state(p)) || me.end_ != End::running)
            return;
        // A broken connection takes its streams down as well. That has to count as server_lost,
        // which is retried, and not as device_lost, which is final.
        if (!me.conn_.good()) {
            me.end_ = End::server_lost;
            return;
        }
        me.message_ = pulse_message(me.conn_.get());
        me.end_ = End::device_lost;
    }

    // The defaults may have changed: the followers go after them.
    static void on_server_event(pa_context* c, pa_subscription_event_type_t, std::uint32_t,
                                void* self) {
        // The event doesn't say what the new defaults are, so they are asked for, and the streams
        // move when the reply comes.
        pa_operation_unref(pa_context_get_server_info(c, &Session::on_server_info, self));
    }

    static void on_server_info(pa_context* c, const pa_server_info* info, void* self) {
        auto& me = *static_cast<Session*>(self);
        if (!info) return;
        for (auto& s : me.streams_) {
            if (!s.pa || pa_stream_get_state(s.pa) != PA_STREAM_READY) continue;
            if (s.role == Role::follow_input && info->default_source_name)
                me.follow(s, info->default_source_name);
            // The server info names only the sink; its monitor source takes a second query,
            // answered in on_default_sink.
            if (s.role == Role::follow_output && info->default_sink_name)
                pa_operation_unref(pa_context_get_sink_info_by_name(
                    c, info->default_sink_name, &Session::on_default_sink, self));
        }
    }

    static void on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto& me = *static_cast<Session*>(self);
        if (eol != 0 || !info || !info->monitor_source_name) return;
        for (auto& s : me.streams_)
            if (s.pa && s.role == Role::follow_output) me.follow(s, info->monitor_source_name);
    }

    // Has the server move the running stream instead of reopening it, so the assembler and the
    // mixer carry on undisturbed. Server events come for other changes too, hence the check for a
    // stream that is already there.
    void follow(Stream& s, const char* source) {
        const char* now = pa_stream_get_device_name(s.pa);
        if (now && std::string_view(now) == source) return;
        pa_operation* op = pa_context_move_source_output_by_name(
            conn_.get(), pa_stream_get_index(s.pa), source, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }

    PulseCapture& owner_;
    pa_mainloop* loop_;
    Connection conn_;
    StreamMixer& mixer_;
    std::vector<Stream> streams_;
    std::array<std::int16_t, BLOCK_FRAMES> mixed_{};
    End end_ = End::running;
    bool running_ = false;
    std::string message_;
};

// At least one block per fragment: a count of 0 would otherwise ask the server for fragments of
// zero bytes.
PulseCapture::PulseCapture(std::string choice, BlockSink on_block,
                           MicCapture::EventCallback on_event, unsigned fragment_blocks)
    : choice_(std::move(choice)),
      on_block_(std::move(on_block)),
      on_event_(std::move(on_event)),
      fragment_blocks_(std::max(1u, fragment_blocks)) {}

PulseCapture::~PulseCapture() {
    stop();
}

// Returns true once the streams record and false when no server answered, and throws for any other
// failure. In the last two cases stop() first joins the thread and frees the loop.
bool PulseCapture::start() {
    loop_ = pa_mainloop_new();
    if (!loop_) throw AudioError("the sound server's loop could not be made");
    start_ = std::make_shared<Start>();
    auto told = start_->promise.get_future();
    // Cleared before the thread exists, as run() would leave at once on a flag still set by an
    // earlier stop().
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
#if defined(__linux__)
    pthread_setname_np(thread_.native_handle(), "sound-capture");
#endif
    // The thread's own bounds (connect, open) end well before this one.
    const bool answered =
        told.wait_for(CONNECT_BOUND + 2 * OPEN_BOUND) == std::future_status::ready;
    const auto [result, message] =
        answered ? told.get()
                 : std::pair{Start::Result::failed, std::string("the sound server did not answer")};
    if (result == Start::Result::started) return true;
    stop();
    if (result == Start::Result::no_server) return false;
    throw AudioError(message);
}

void PulseCapture::stop() {
    if (!thread_.joinable()) return;
    // The flag is set before the wake-up; the other way round, the loop could wake, find it unset
    // and sleep again. The thread is joined before the loop it uses is freed. A thread that ended
    // by itself is still joinable, so it is cleaned up here too.
    stopping_.store(true);
    pa_mainloop_wakeup(loop_);
    thread_.join();
    pa_mainloop_free(loop_);
    loop_ = nullptr;
}

// `started` separates the two phases: until the first success a failure is reported to start() and
// ends the thread, afterwards it leads to a retry or a lost event. `lost_since` holds the start of
// an outage, with the zero time meaning none.
void PulseCapture::run() {
    StreamMixer mixer;
    bool started = false;
    Clock::time_point lost_since{};
    while (!stopping_.load()) {
        Session::End end;
        std::string message;
        {
            Session session(*this, loop_, mixer);
            if (!session.connect(CONNECT_BOUND)) {
                if (!started) {
                    start_->tell(Start::Result::no_server);
                    return;
                }
                end = Session::End::server_lost;
            } else if (std::string err = session.open(choice_); !err.empty()) {
                if (!started) {
                    start_->tell(Start::Result::failed, err);
                    return;
                }
                // After a reconnection, a refusal from a live server is final, while a connection
                // that dropped again is retried.
                end = session.good() ? Session::End::device_lost : Session::End::server_lost;
                message = err;
            } else {
                if (!started) start_->tell(Start::Result::started);
                if (started && lost_since != Clock::time_point{} && on_event_)
                    on_event_({CaptureEventKind::reconnected, {}});
                started = true;
                lost_since = {};
                end = session.run();
                message = session.message();
            }
        }
        // The session is gone by now. Its unfinished block and queued sound must not be joined to
        // samples recorded after the gap.
        assembler_.reset();
        mixer.reset_secondary();
        if (end == Session::End::stopped) return;
        if (end == Session::End::device_lost) {
            if (on_event_) on_event_({CaptureEventKind::lost, message});
            return;
        }
        // The server went away: back as soon as it answers again.
        if (lost_since == Clock::time_point{}) lost_since = Clock::now();
        if (Clock::now() - lost_since > RECONNECT_BOUND) {
            if (on_event_)
                on_event_({CaptureEventKind::lost, pa_strerror(PA_ERR_CONNECTIONTERMINATED)});
            return;
        }
        // A pause that stop() can interrupt: the condition never holds, so only the deadline, the
        // flag or a loop error ends it.
        run_until(
            loop_, Clock::now() + RECONNECT_PAUSE, [] { return false; }, &stopping_);
    }
}

}  // namespace norvale
