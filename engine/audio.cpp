#include "engine/audio.h"

#include <portaudio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/audio_pulse.h"
#include "engine/audio_quiet.h"
#include "engine/audio_ring.h"

namespace norvale {

namespace {

// PortAudio's set-up calls are not thread-safe, and the level monitor (GUI
// thread) and a run (pipeline thread) both open streams. Never taken on the
// audio thread.
std::timed_mutex& pa_mutex() {
    static std::timed_mutex m;
    return m;
}

std::string pa_message(PaError err) {
    std::string msg = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) msg += std::string(": ") + info->errorText;
    }
    return msg;
}

void check(PaError err) {
    if (err != paNoError) throw AudioError(pa_message(err));
}

// One reference on PortAudio's initialisation count; callers hold pa_mutex.
class PaSession {
  public:
    PaSession() {
        silence_audio_backends();
        skip_playback_only_plugins();
        check(Pa_Initialize());
    }
    ~PaSession() { Pa_Terminate(); }
    PaSession(const PaSession&) = delete;
    PaSession& operator=(const PaSession&) = delete;
};

// The last listing's initialisation stays until the next listing, so the stream
// that usually follows (the level monitor) opens without probing every device
// again, which costs about 100 ms with ALSA's plugins. Never destroyed: the
// process may end with it. Guarded by pa_mutex.
std::unique_ptr<PaSession>& listing_session() {
    static auto* session = new std::unique_ptr<PaSession>;
    return *session;
}

}  // namespace

std::vector<InputDevice> input_devices_from(const std::vector<DeviceSummary>& all,
                                            int default_index) {
    std::vector<InputDevice> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].max_input_channels <= 0) continue;
        const int index = static_cast<int>(i);
        out.push_back({index, all[i].name, all[i].max_input_channels, index == default_index});
    }
    return out;
}

bool hold_audio_for_exit(std::chrono::milliseconds bound) {
    return pa_mutex().try_lock_for(bound);  // never released: the process ends
}

std::vector<InputDevice> list_input_devices() {
    std::lock_guard lock(pa_mutex());
    listing_session().reset();  // a new listing probes the devices again
    listing_session() = std::make_unique<PaSession>();
    const int count = Pa_GetDeviceCount();
    if (count < 0) throw AudioError(pa_message(count));
    std::vector<DeviceSummary> all;
    all.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        all.push_back(info ? DeviceSummary{info->name ? info->name : "", info->maxInputChannels}
                           : DeviceSummary{});
    }
    const PaDeviceIndex def = Pa_GetDefaultInputDevice();
    return input_devices_from(all, def == paNoDevice ? -1 : def);
}

InputListing list_inputs() {
    InputListing out;
    if (auto sources = list_sound_sources()) {
        out.sound_server = true;
        out.sources = std::move(*sources);
        return out;
    }
    out.devices = list_input_devices();
    return out;
}

double compute_level(std::span<const std::int16_t> samples) {
    return block_level(samples.data(), samples.size());
}

// An open stream with its hand-off queue and, unless its owner delivers, its
// delivery thread. Lives on the heap so the audio callback's pointer to it
// stays valid.
class CaptureStream {
  public:
    CaptureStream(const MicCapture::PcmCallback& on_pcm, const MicCapture::LevelCallback& on_level,
                  const MicCapture::Waker& wake)
        : on_pcm_(on_pcm),
          on_level_(on_level),
          wake_(wake),
          with_level_(static_cast<bool>(on_level)) {}

    ~CaptureStream() { finish_delivery(); }

    // Audio thread: a fixed amount of work, no lock, no allocation, no wait.
    // Status flags are ignored: a lost block is simply missing.
    static int on_block(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* self) {
        if (input)
            static_cast<CaptureStream*>(self)->take(static_cast<const std::int16_t*>(input),
                                                    frames);
        return paContinue;
    }

    // The host's thread (PortAudio's, or the sound server capture's own).
    void take(const std::int16_t* samples, unsigned long frames) {
        if (!wake_) {
            if (direct_) {
                for (unsigned long at = 0; at < frames; at += BLOCK_FRAMES)
                    hand_over(samples + at, std::min<unsigned long>(frames - at, BLOCK_FRAMES));
                return;
            }
            queue_.push_all(samples, frames, with_level_);
            return;
        }
        queue_.store_all(samples, frames, with_level_);
        // After the blocks are stored: an owner that asked for a wake-up either
        // gets one or finds them when it drains (see deliver). The fence pairs
        // with deliver's: the blocks are published with a release store only,
        // which the language lets a drain miss even when this exchange comes
        // before the owner's request, and that wake-up would be lost.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (wake_wanted_.exchange(false, std::memory_order_seq_cst)) wake_();
    }

    // The sound server's capture thread is ours and no real-time thread: it
    // runs the callbacks itself, without a delivery thread between.
    void deliver_on_host() { direct_ = true; }

    void start_delivery() {
        if (wake_ || direct_) return;
        deliverer_ = std::thread([this] { deliver_loop(); });
#if defined(__linux__)
        pthread_setname_np(deliverer_.native_handle(), "mic-delivery");  // for per-thread profiles
#endif
    }

    // After the stream has stopped: delivers what is left and ends the thread.
    void finish_delivery() {
        if (wake_) {
            deliver();
            return;
        }
        if (!deliverer_.joinable()) return;
        closing_.store(true, std::memory_order_release);
        queue_.wake();
        deliverer_.join();
    }

    // The owner's thread: asks for the next wake-up, then delivers every block
    // stored before that.
    void deliver() {
        wake_wanted_.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        queue_.drain([this](const AudioBlock& b) { hand_over(b); });
    }

    PaStream* pa = nullptr;

  private:
    void deliver_loop() {
        for (;;) {
            const std::uint32_t seen = queue_.wake_count();
            const bool closing = closing_.load(std::memory_order_acquire);
            queue_.drain([this](const AudioBlock& b) { hand_over(b); });
            if (closing) return;
            queue_.wait(seen);
        }
    }

    void hand_over(const AudioBlock& b) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.samples.data());
        AudioChunk chunk(bytes, bytes + b.frames * sizeof(std::int16_t));
        if (on_level_) on_level_(static_cast<double>(b.level));
        on_pcm_(std::move(chunk));
    }

    void hand_over(const std::int16_t* samples, std::size_t frames) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples);
        AudioChunk chunk(bytes, bytes + frames * sizeof(std::int16_t));
        if (on_level_) on_level_(static_cast<double>(block_level(samples, frames)));
        on_pcm_(std::move(chunk));
    }

    const MicCapture::PcmCallback& on_pcm_;
    const MicCapture::LevelCallback& on_level_;
    const MicCapture::Waker& wake_;
    const bool with_level_;
    bool direct_ = false;
    std::atomic<bool> closing_{false};
    // The owner has delivered since the last wake-up (so wants the next one).
    std::atomic<bool> wake_wanted_{true};
    std::thread deliverer_;
    BlockQueue queue_;
};

MicCapture::MicCapture(InputChoice device, PcmCallback on_pcm, LevelCallback on_level,
                       CaptureLatency latency)
    : MicCapture(std::move(device), std::move(on_pcm), std::move(on_level), latency, Waker{}) {}

MicCapture::MicCapture(InputChoice device, PcmCallback on_pcm, LevelCallback on_level,
                       CaptureLatency latency, Waker wake)
    : device_(std::move(device)),
      on_pcm_(std::move(on_pcm)),
      on_level_(std::move(on_level)),
      latency_(latency),
      wake_(std::move(wake)) {}

MicCapture::~MicCapture() {
    try {
        stop();
    } catch (const AudioError&) {
    }
}

void MicCapture::start() {
    if (stream_) stop();
    // The sound server for its sources and for the default input; PortAudio for
    // its own devices and wherever no server answers.
    if (!device_.source.empty() || !device_.device) {
        auto s = std::make_unique<CaptureStream>(on_pcm_, on_level_, wake_);
        s->deliver_on_host();
        const std::string choice = device_.source.empty() ? DEFAULT_INPUT_SOURCE : device_.source;
        auto pulse = std::make_unique<PulseCapture>(
            choice, [raw = s.get()](const std::int16_t* block) { raw->take(block, BLOCK_FRAMES); },
            on_event_, latency_ == CaptureLatency::relaxed ? RELAXED_BLOCKS : 1);
        if (pulse->start()) {
            stream_ = std::move(s);
            pulse_ = std::move(pulse);
            return;
        }
        if (!device_.source.empty() && on_event_)
            on_event_({CaptureEventKind::fell_back, device_.source});
    }
    start_portaudio(device_.device);
}

void MicCapture::start_portaudio(std::optional<int> device) {
    std::lock_guard lock(pa_mutex());
    silence_audio_backends();
    skip_playback_only_plugins();
    check(Pa_Initialize());
    auto s = std::make_unique<CaptureStream>(on_pcm_, on_level_, wake_);
    // A relaxed stream needs its device's index for the latency; without a
    // default input, PortAudio's default stream reports the failure as before.
    if (!device && latency_ == CaptureLatency::relaxed && Pa_GetDefaultInputDevice() != paNoDevice)
        device = Pa_GetDefaultInputDevice();
    PaError err;
    if (device) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*device);
        PaStreamParameters in{};
        in.device = *device;
        in.channelCount = CHANNELS;
        in.sampleFormat = paInt16;
        in.suggestedLatency = info ? info->defaultLowInputLatency : 0.0;
        if (latency_ == CaptureLatency::relaxed)
            in.suggestedLatency = std::max(in.suggestedLatency, RELAXED_INPUT_LATENCY_S);
        // A relaxed stream takes a host period of two blocks in one buffer and
        // cuts it itself, so the delivery thread wakes once per period.
        const unsigned long frames =
            latency_ == CaptureLatency::relaxed ? RELAXED_BLOCKS * BLOCK_FRAMES : BLOCK_FRAMES;
        err = Pa_OpenStream(&s->pa, &in, nullptr, SAMPLE_RATE, frames, paNoFlag,
                            &CaptureStream::on_block, s.get());
    } else {
        err = Pa_OpenDefaultStream(&s->pa, CHANNELS, 0, paInt16, SAMPLE_RATE, BLOCK_FRAMES,
                                   &CaptureStream::on_block, s.get());
    }
    if (err == paNoError) {
        s->start_delivery();
        err = Pa_StartStream(s->pa);
        if (err != paNoError) Pa_CloseStream(s->pa);
    }
    if (err != paNoError) {
        const std::string msg = pa_message(err);  // before Pa_Terminate resets the host error
        s.reset();
        Pa_Terminate();
        throw AudioError(msg);
    }
    stream_ = std::move(s);
}

void MicCapture::stop() {
    if (!stream_) return;
    std::unique_ptr<CaptureStream> s = std::move(stream_);
    if (auto pulse = std::move(pulse_)) {
        pulse->stop();
        s->finish_delivery();
        return;
    }
    std::string msg;
    {
        std::lock_guard lock(pa_mutex());
        const PaError stopped = Pa_StopStream(s->pa);
        const PaError closed = Pa_CloseStream(s->pa);
        if (stopped != paNoError)
            msg = pa_message(stopped);
        else if (closed != paNoError)
            msg = pa_message(closed);
        Pa_Terminate();
    }
    // Outside the lock: the callbacks may list devices or start another capture.
    s->finish_delivery();
    if (!msg.empty()) throw AudioError(msg);
}

void MicCapture::deliver() {
    if (stream_ && wake_) stream_->deliver();
}

}  // namespace norvale
