#pragma once
// Stand-in of OpenAI's Realtime transcription WebSocket (/v1/realtime with
// intent=transcription), in the GA shape: session.created on connect,
// session.updated after a valid session.update, 24 kHz PCM appended in base64.
// A client speaking the retired beta shape gets the service's error and is closed.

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

class OpenAIRealtimeStandin {
  public:
    static constexpr std::string_view PATH = "/v1/realtime";
    static constexpr std::size_t BYTES_PER_SECOND = 48000;  // pcm 24 kHz, mono

    explicit OpenAIRealtimeStandin(Server& server);

    // The value for OPENAI_REALTIME_URL.
    std::string url() const;

    // Only "Bearer <key>" is accepted (else any non-empty key); others get 401.
    void require_key(std::string key);
    // Every upgrade gets `status` and `body` instead.
    void reject_all(int status, std::string body);

    // Audio counts in decoded PCM bytes of input_audio_buffer.append.
    WsScript& script();
    // Canned speech for runs without a script: a delta per word every 0.4 s
    // of audio, then the completed transcription (cycling `sentences`).
    void narrate(std::vector<std::string> sentences);

    struct Connection {
        Request handshake;
        std::vector<WsFrame> frames;  // every frame received, in order
        std::string audio;            // decoded PCM of every append, in order
        std::size_t appends = 0;
        std::optional<std::string> session_update;  // the last session.update, as sent
        bool ended = false;
    };
    std::vector<Connection> connections() const;
    std::vector<Request> rejected() const;
    bool wait_for(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds timeout = 10s) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::string url_;
};

// Server events in the service's shapes (JSON text).
namespace openai {

std::string delta(std::string_view item_id, std::string_view text);
// A null transcript when `transcript` is nullopt.
std::string completed(std::string_view item_id, std::optional<std::string_view> transcript);
std::string speech_started(std::string_view item_id, int audio_start_ms);
std::string speech_stopped(std::string_view item_id, int audio_end_ms);
std::string committed(std::string_view item_id);
std::string error(std::string_view code, std::string_view message,
                  std::string_view type = "invalid_request_error");
// The JSON body of a refused upgrade.
std::string rejection(std::string_view code, std::string_view message);

}  // namespace openai
}  // namespace norvale::standin
