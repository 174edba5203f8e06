#pragma once
// Microphone capture: 16 kHz mono signed 16-bit PCM in 40 ms blocks, through
// the sound server when one answers (see audio_pulse.h), else PortAudio.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvale {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr int BLOCK_MS = 40;
inline constexpr std::size_t BLOCK_FRAMES = SAMPLE_RATE * BLOCK_MS / 1000;  // 640

// One block's samples as little-endian signed 16-bit bytes, owned by the receiver.
using AudioChunk = std::vector<std::uint8_t>;

// A failed capture; the message is the audio library's own.
class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct InputDevice {
    int index = 0;  // position in PortAudio's full device list
    std::string name;
    int channels = 0;  // maximum input channels, always > 0
    bool is_default = false;
};

// What PortAudio says about one device, input or not.
struct DeviceSummary {
    std::string name;
    int max_input_channels = 0;
};

// Input devices in PortAudio's order. Throws AudioError when PortAudio can't start.
std::vector<InputDevice> list_input_devices();

// The sound server's names for the choices that follow the user's defaults.
inline constexpr const char* DEFAULT_INPUT_SOURCE = "@DEFAULT_SOURCE@";
inline constexpr const char* DEFAULT_OUTPUT_SOUND = "@DEFAULT_MONITOR@";
// The default input and the default output's sound, mixed.
inline constexpr const char* MIXED_SOURCES = "@DEFAULT_SOURCE@+@DEFAULT_MONITOR@";

// One source of the sound server.
struct SoundSource {
    std::string name;         // the server's stable name: what is saved and opened
    std::string description;  // for an output's sound, the output's description
    bool monitor = false;     // what an output plays
    bool is_default = false;  // the default input, or the default output's sound
};

// What the input list shows: the sound server's sources when one answers,
// else PortAudio's devices.
struct InputListing {
    bool sound_server = false;
    std::vector<SoundSource> sources;
    std::vector<InputDevice> devices;
};

// Throws AudioError when neither can be listed.
InputListing list_inputs();

// What a capture opens: a sound server source when `source` is set, else the
// PortAudio device `device` (none: the system's default input, through the
// sound server when one answers).
struct InputChoice {
    InputChoice() = default;
    InputChoice(std::nullopt_t) {}
    InputChoice(int index) : device(index) {}
    InputChoice(std::optional<int> index) : device(index) {}
    static InputChoice of(std::optional<int> index, std::string source) {
        InputChoice c(index);
        c.source = std::move(source);
        return c;
    }

    std::optional<int> device;
    std::string source;
};

// Something a running capture had to do by itself; on the capture's thread.
enum class CaptureEventKind {
    fell_back,    // the chosen source is missing: the default input instead (detail: its name)
    reconnected,  // the sound server came back after it went away
    lost,         // the device or the server is gone for good: the capture has ended (detail:
                  // the audio library's message)
};
struct CaptureEvent {
    CaptureEventKind kind;
    std::string detail;
};

// Waits, at most `bound`, until no thread is inside PortAudio's set-up or
// tear-down, and keeps every other thread out of it from then on; call just
// before the process ends. A process that ends inside the set-up can leave the
// audio stack's shared state locked for every later program (JACK's metadata
// database in /dev/shm), so each of their device probes then hangs. False when
// the bound passed first.
bool hold_audio_for_exit(std::chrono::milliseconds bound);

// The devices with inputs, indexed by their position in `all`; `default_index`
// negative when the default input can't be determined.
std::vector<InputDevice> input_devices_from(const std::vector<DeviceSummary>& all,
                                            int default_index);

// RMS of the samples divided by 32768, computed in single precision; 0 for no samples.
double compute_level(std::span<const std::int16_t> samples);

class CaptureStream;
class PulseCapture;

// How soon each block must reach the callbacks. `relaxed` lets the host gather
// two blocks per wake-up (about 80 ms) instead of one: a level meter then
// costs about half the wake-ups of the audio stack, while the blocks and their
// levels stay exactly the same.
enum class CaptureLatency { low, relaxed };

// What a `relaxed` stream asks of PortAudio: buffers of two blocks (80 ms),
// which the capture cuts into 40 ms blocks, and a latency that lets its ALSA
// host use periods of that size.
inline constexpr unsigned long RELAXED_BLOCKS = 2;
inline constexpr double RELAXED_INPUT_LATENCY_S = 0.2;

// Captures one input device. The callbacks never run on PortAudio's audio
// thread, so they may allocate, lock and post; for each block the level comes
// before its chunk. They must not throw and must not call stop(). By default
// they run on a delivery thread of the capture's own. A capture given a waker
// has no thread of its own: its owner's loop runs them by calling deliver().
class MicCapture {
  public:
    using PcmCallback = std::function<void(AudioChunk)>;
    using LevelCallback = std::function<void(double)>;
    // Called on the audio thread once blocks wait and the owner has delivered
    // since the last call: it must not lock, allocate or wait (an eventfd write).
    using Waker = std::function<void()>;
    using EventCallback = std::function<void(const CaptureEvent&)>;

    // Opens nothing.
    MicCapture(InputChoice device, PcmCallback on_pcm, LevelCallback on_level = {},
               CaptureLatency latency = CaptureLatency::low);
    // The owner's loop delivers: `wake` tells it when.
    MicCapture(InputChoice device, PcmCallback on_pcm, LevelCallback on_level,
               CaptureLatency latency, Waker wake);
    ~MicCapture();  // stops, ignoring failures
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Opens and starts a new stream. Throws AudioError with PortAudio's message.
    void start();

    // Stops and closes the stream after delivering every block it captured
    // (with a waker, on the calling thread). The stream is forgotten even when
    // this throws AudioError. No-op when closed.
    void stop();

    // With a waker: runs the callbacks for every block captured so far, on the
    // calling thread, and asks for the next wake-up. One thread at a time.
    void deliver();

    bool capturing() const { return stream_ != nullptr; }

    // Before start(): told what the capture did by itself (see CaptureEventKind).
    // Must not block or call stop().
    void set_event_callback(EventCallback on_event) { on_event_ = std::move(on_event); }

  private:
    void start_portaudio(std::optional<int> device);

    InputChoice device_;
    PcmCallback on_pcm_;
    LevelCallback on_level_;
    CaptureLatency latency_;
    Waker wake_;
    EventCallback on_event_;
    std::unique_ptr<CaptureStream> stream_;
    std::unique_ptr<PulseCapture> pulse_;
};

}  // namespace norvale
