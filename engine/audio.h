#pragma once
// Microphone capture with PortAudio: 16 kHz mono signed 16-bit PCM in 40 ms blocks.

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

// A failed PortAudio call; the message is PortAudio's own.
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

    // `device` none: the system's default input. Opens nothing.
    MicCapture(std::optional<int> device, PcmCallback on_pcm, LevelCallback on_level = {},
               CaptureLatency latency = CaptureLatency::low);
    // The owner's loop delivers: `wake` tells it when.
    MicCapture(std::optional<int> device, PcmCallback on_pcm, LevelCallback on_level,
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

  private:
    std::optional<int> device_;
    PcmCallback on_pcm_;
    LevelCallback on_level_;
    CaptureLatency latency_;
    Waker wake_;
    std::unique_ptr<CaptureStream> stream_;
};

}  // namespace norvale
