#pragma once
// Capture through the sound server (PulseAudio, or PipeWire's pulse server),
// which resamples to 16 kHz mono for us and knows its sources by name: the
// microphones and what each output plays. Everything the server says runs on
// one thread of the capture's own, woken once a 40 ms fragment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio.h"
#include "engine/audio_mix.h"

struct pa_mainloop;

namespace norvale {

// The server's sources, or none when no server answers within `bound`.
// Throws AudioError when one answers and then fails.
std::optional<std::vector<SoundSource>> list_sound_sources(
    std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

class PulseCapture {
  public:
    // One block of BLOCK_FRAMES samples; on the capture's thread.
    using BlockSink = std::function<void(const std::int16_t* block)>;

    // `choice`: a source's name, DEFAULT_INPUT_SOURCE, DEFAULT_OUTPUT_SOUND or
    // MIXED_SOURCES. `fragment_blocks`: blocks per wake-up. Opens nothing.
    PulseCapture(std::string choice, BlockSink on_block, MicCapture::EventCallback on_event,
                 unsigned fragment_blocks = 1);
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // False when no server answers. Throws AudioError when the stream can't
    // be opened.
    bool start();
    // Ends the thread; the last blocks have gone to the sink when it returns.
    void stop();

    class Session;

  private:
    void run();

    std::string choice_;
    BlockSink on_block_;
    MicCapture::EventCallback on_event_;
    unsigned fragment_blocks_;
    pa_mainloop* loop_ = nullptr;
    std::atomic<bool> stopping_{false};
    BlockAssembler assembler_;  // the capture's thread only
    std::thread thread_;
    struct Start;
    std::shared_ptr<Start> start_;
};

}  // namespace norvale
