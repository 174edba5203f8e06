#pragma once
// Streaming speech recognizers: the contract the caption pipeline drives,
// Deepgram's and OpenAI Realtime's, and the choice between them.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/audio_queue.h"
#include "engine/run_status.h"
#include "net/websocket.h"

namespace norvale {

struct RunConfig;

using TextCallback = std::function<void(const std::string&)>;
// A finished sentence with its start and end in seconds from the beginning of
// the connection's audio; both absent where the recognizer has no times.
using SegmentHook = std::function<void(const std::string& text, std::optional<double> start,
                                       std::optional<double> end)>;

// A recognizer configuration refused by make_stt, or a message from the
// service that can't be read. Connection failures come as net::WebSocketError
// and net::HandshakeRejected.
enum class SttFailure {
    missing_key,  // make_stt: the key of `provider` is missing
    malformed,    // a message from the service that can't be read
    closed,       // the service ended the connection with an error
};

class SttError : public std::runtime_error {
  public:
    explicit SttError(const std::string& what, SttFailure kind = SttFailure::malformed,
                      std::string provider = {}, int close_code = 0)
        : std::runtime_error(what),
          kind(kind),
          provider(std::move(provider)),
          close_code(close_code) {}
    SttFailure kind;
    std::string provider;  // missing_key: "openai" or "deepgram"
    int close_code;        // closed: the code the connection ended with
};

// The recognizer contract. `run` opens one connection, streams every chunk it
// takes from the queue, and closes the connection before it returns; it
// returns when it takes the end-of-audio marker or when the service closes the
// connection with 1000, and fails with the connection's failure; a close with
// any other code, or a drop without a close frame, fails with an SttError that
// names the service, the code and the reason. Sentences pending at the end are
// emitted first, however the run ends. Every callback and
// on_segment run on the loop that runs `run`, from within it.
class Recognizer {
  public:
    virtual ~Recognizer() = default;

    virtual boost::asio::awaitable<void> run(AudioQueue& queue, TextCallback on_partial,
                                             TextCallback on_final, StatusCallback on_status) = 0;

    std::string api_key;  // read when a run connects; may change between runs
    std::string model;    // may change between runs
    std::string language;
    SegmentHook on_segment;  // called right before on_final with the same text
    // Results are final through this many seconds of the connection's audio;
    // only recognizers whose results carry times call it.
    std::function<void(double sec)> on_heard;
    virtual bool tells_heard() const { return false; }
    // A live run reconnects when its connection dies, so a dead one must be
    // noticed within seconds: a black-holed network sends no reset.
    net::WsOptions connection{.connect_timeout = std::chrono::milliseconds(3000),
                              .idle_timeout = std::chrono::milliseconds(6000)};
    // The glossary's terms, which the service is told to listen for.
    std::vector<std::string> terms;

  protected:
    Recognizer(std::string key, std::string lang, std::string mdl)
        : api_key(std::move(key)), model(std::move(mdl)), language(std::move(lang)) {}
};

// The characters that end a sentence.
inline constexpr std::array<std::string_view, 6> SENTENCE_END = {".", "?", "!", "。", "？", "！"};

// Deepgram's live transcription; cuts the text into sentences itself.
class DeepgramSTT : public Recognizer {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    DeepgramSTT(std::string api_key, std::string language, std::string model = "nova-3",
                int max_segment_chars = 60, double max_segment_sec = 4.0);

    boost::asio::awaitable<void> run(AudioQueue& queue, TextCallback on_partial,
                                     TextCallback on_final, StatusCallback on_status) override;
    bool tells_heard() const override { return true; }

    // The streaming endpoint for one attempt with `model` (base URL from DEEPGRAM_URL).
    std::string endpoint(const std::string& attempt_model) const;

    int max_segment_chars;
    double max_segment_sec;
    // After CloseStream the service gets this long to send its last results
    // and close; the run returns within it.
    std::chrono::milliseconds close_drain{3000};
    // Time source of the sentence-length test.
    Clock clock = [] { return std::chrono::steady_clock::now(); };
};

// OpenAI's Realtime transcription session; the service decides where an
// utterance ends.
class OpenAIRealtimeSTT : public Recognizer {
  public:
    OpenAIRealtimeSTT(std::string api_key, std::string language,
                      std::string model = "gpt-4o-mini-transcribe");

    boost::asio::awaitable<void> run(AudioQueue& queue, TextCallback on_partial,
                                     TextCallback on_final, StatusCallback on_status) override;

    // The endpoint (base URL from OPENAI_REALTIME_URL).
    std::string endpoint() const;
    // The session.update message sent first.
    std::string session_update() const;
};

// The recognizer that the settings ask for (stt_provider "openai", else
// Deepgram), with the provider's key. Throws SttError when that key is missing.
std::unique_ptr<Recognizer> make_stt(const RunConfig& config);

}  // namespace norvale
