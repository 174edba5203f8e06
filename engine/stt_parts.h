#pragma once
// The socket-free parts of the recognizers: what each does with one received
// message and with one audio chunk. The runs in stt_*.cpp wire them to a
// connection; tests and benchmarks use them directly.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/resample.h"
#include "engine/stt.h"

namespace norvale {

struct DeepgramResults;

struct SttCallbacks {
    TextCallback on_partial;
    TextCallback on_final;
    StatusCallback on_status;
};

// A callback left empty is skipped.
inline void call(const TextCallback& cb, const std::string& text) {
    if (cb) cb(text);
}
inline void call(const StatusCallback& cb, const RunStatus& status) {
    if (cb) cb(status);
}

// Deepgram's messages of one connection turned into caption sentences.
class DeepgramTranscript {
  public:
    DeepgramTranscript(const DeepgramSTT& stt, SttCallbacks callbacks);

    // One received frame. Throws SttError when it is not JSON, or is a
    // "Results" message without channel.alternatives[0].
    void handle(std::string_view frame);

    // Emits the pending pieces as one sentence (on_segment, then on_final) and
    // forgets the sentence's times.
    void flush();

    bool pending() const { return !pieces_.empty(); }

  private:
    void results(const DeepgramResults& r);
    bool flush_due(const std::string& joined, std::chrono::steady_clock::time_point now) const;
    std::string joined() const;

    const DeepgramSTT& stt_;
    SttCallbacks cb_;
    std::vector<std::string> pieces_;
    std::optional<std::chrono::steady_clock::time_point> sentence_start_;
    std::optional<double> rel_start_;
    std::optional<double> rel_end_;
};

// OpenAI Realtime's events of one connection: deltas make the partial text,
// a completed transcription is a finished utterance.
class RealtimeTranscript {
  public:
    RealtimeTranscript(const OpenAIRealtimeSTT& stt, SttCallbacks callbacks);

    // One received frame. Throws SttError when it is not JSON.
    void handle(std::string_view frame);

    const std::string& partial() const { return partial_; }

  private:
    const OpenAIRealtimeSTT& stt_;
    SttCallbacks cb_;
    std::string partial_;
};

// Audio chunks as "input_audio_buffer.append" messages: 16 kHz resampled to
// 24 kHz (state kept across chunks), then base64.
class RealtimeAudioEncoder {
  public:
    std::string append_message(std::span<const std::uint8_t> chunk);

  private:
    Resampler16kTo24k resampler_;
    std::vector<std::int16_t> samples_;
    std::vector<std::int16_t> resampled_;
};

}  // namespace norvale
