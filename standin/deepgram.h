#pragma once
// Stand-in of Deepgram's live transcription WebSocket (/v1/listen): checks the
// upgrade request, records every frame, answers as scripted. Unscripted, it
// answers CloseStream like the service: the scripted remaining Results, then
// a Metadata message, then a clean close.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/server.h"
#include "standin/ws_script.h"

namespace norvale::standin {

class DeepgramStandin {
  public:
    static constexpr std::string_view PATH = "/v1/listen";
    static constexpr std::size_t BYTES_PER_SECOND = 32000;  // linear16, 16 kHz, mono

    // Serves PATH on `server` (which must outlive the stand-in's use).
    explicit DeepgramStandin(Server& server);

    // The value for DEEPGRAM_URL.
    std::string url() const;

    // Only "Token <key>" is accepted (else any non-empty key); others get 401.
    void require_key(std::string key);
    // Only keys that `check` accepts (the backend stand-in's short-lived keys).
    void accept_keys(std::function<bool(const std::string& key)> check);
    // Upgrades for `model` get `status` and `body` instead (Deepgram's shape by default).
    void reject_model(std::string model, int status = 400, std::string body = {});

    // The next `count` upgrade requests, whatever they carry, get `status`.
    void refuse_upgrades(int count, int status = 503);

    WsScript& script();
    // false: CloseStream is recorded but never answered (a hung service).
    void answer_close_stream(bool answer);
    // Canned speech for runs without a script: every `sentence_sec` / 4 of
    // audio an interim result grows, every `sentence_sec` a final one ends the
    // sentence (cycling `sentences`).
    void narrate(std::vector<std::string> sentences, double sentence_sec = 2.4);
    // Words timed from the audio itself (an energy detector, see DeepgramEar),
    // each taking the next word of `sentences`; replaces the narration.
    void hear(std::vector<std::string> sentences);

    struct Connection {
        Request handshake;
        std::vector<WsFrame> frames;  // every frame received, in order
        std::size_t audio_bytes = 0;  // in binary frames
        bool close_stream = false;    // CloseStream received
        bool ended = false;           // the connection is over
    };
    std::vector<Connection> connections() const;
    // Upgrade requests answered with an HTTP status, in order.
    std::vector<Request> rejected() const;
    // Waits until `done` holds for the connections; false after `timeout`.
    bool wait_for(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds timeout = 10s) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::string url_;
};

// Messages in the service's shapes (JSON text).
namespace deepgram {

// A "Results" message. Its words share the window evenly; without `start`,
// neither "start" nor "duration" nor word times are sent.
std::string results(std::string_view transcript, bool is_final, bool speech_final,
                    std::optional<double> start = 0.0, double duration = 1.0);
// The same with each word's own start and end (one pair per word of the
// transcript), on the connection's timeline like `start`.
struct WordTime {
    double start = 0.0;
    double end = 0.0;
};
std::string results(std::string_view transcript, bool is_final, bool speech_final, double start,
                    double duration, const std::vector<WordTime>& words);
std::string speech_started(double timestamp);
std::string utterance_end(double last_word_end);
std::string metadata(double duration);
std::string error(std::string_view description);
// The JSON body of a refused upgrade.
std::string rejection(std::string_view err_code, std::string_view err_msg);

}  // namespace deepgram
}  // namespace norvale::standin
