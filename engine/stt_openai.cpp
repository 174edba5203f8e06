#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "engine/stt_parts.h"
#include "engine/stt_phase.h"
#include "engine/stt_terms.h"
#include "engine/utf8.h"
#include "net/endpoints.h"
#include "net/loop.h"
#include "net/websocket.h"

namespace norvale {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {

// Far deeper than any real event. The error text is written out recursively, so
// an absurdly deep message would otherwise exhaust the stack.
constexpr int MAX_MESSAGE_DEPTH = 64;

std::string string_field(const ojson& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RealtimeTranscript::RealtimeTranscript(const OpenAIRealtimeSTT& stt, SttCallbacks callbacks)
    : stt_(stt), cb_(std::move(callbacks)) {}

void RealtimeTranscript::handle(std::string_view frame) {
    ojson msg;  // keeps the service's key order for the error text
    try {
        msg = ojson::parse(frame, [](int depth, ojson::parse_event_t, ojson&) {
            if (depth > MAX_MESSAGE_DEPTH)
                throw SttError("The speech server sent a message nested too deeply.");
            return true;
        });
    } catch (const ojson::exception&) {
        throw SttError("The speech server sent a message that is not JSON.");
    }
    if (!msg.is_object()) return;
    const std::string type = string_field(msg, "type");
    if (type == "conversation.item.input_audio_transcription.delta") {
        partial_ += string_field(msg, "delta");
        call(cb_.on_partial, partial_);
    } else if (type == "conversation.item.input_audio_transcription.completed") {
        const std::string text(trim_space(string_field(msg, "transcript")));
        partial_.clear();
        if (text.empty()) return;
        if (stt_.on_segment) stt_.on_segment(text, std::nullopt, std::nullopt);
        call(cb_.on_final, text);
    } else if (type == "error") {
        auto it = msg.find("error");
        call(cb_.on_status,
             {RunStatusKind::service_message, 0.0, it != msg.end() ? it->dump() : "null", nullptr});
    }
}

std::string RealtimeAudioEncoder::append_message(std::span<const std::uint8_t> chunk) {
    // Little-endian bytes to samples and back (the supported platforms are
    // little-endian; memcpy keeps it free of alignment assumptions).
    samples_.resize(chunk.size() / 2);
    std::memcpy(samples_.data(), chunk.data(), samples_.size() * 2);
    resampled_.clear();
    resampler_.process(samples_, resampled_);

    constexpr std::string_view head = R"({"type":"input_audio_buffer.append","audio":")";
    const std::size_t bytes = resampled_.size() * 2;
    std::string msg(head.size() + 4 * ((bytes + 2) / 3) + 2, '\0');
    std::memcpy(msg.data(), head.data(), head.size());
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(msg.data() + head.size()),
                                  reinterpret_cast<const unsigned char*>(resampled_.data()),
                                  static_cast<int>(bytes));
    msg.resize(head.size() + static_cast<std::size_t>(n));
    msg += "\"}";
    return msg;
}

OpenAIRealtimeSTT::OpenAIRealtimeSTT(std::string api_key, std::string language, std::string model)
    : Recognizer(std::move(api_key), std::move(language), std::move(model)) {}

std::string OpenAIRealtimeSTT::endpoint() const {
    return net::openai_realtime_url() + "/v1/realtime?intent=transcription";
}

std::string OpenAIRealtimeSTT::session_update() const {
    ojson input;
    input["format"] = {{"type", "audio/pcm"}, {"rate", 24000}};
    input["transcription"] = {{"model", model}, {"language", language}};
    if (const auto prompt = realtime_terms_prompt(terms); !prompt.empty())
        input["transcription"]["prompt"] = prompt;
    input["turn_detection"] = {{"type", "server_vad"},
                               {"threshold", 0.5},
                               {"prefix_padding_ms", 300},
                               {"silence_duration_ms", 500}};
    input["noise_reduction"] = {{"type", "near_field"}};
    ojson session;
    session["type"] = "transcription";
    session["audio"] = {{"input", input}};
    ojson msg;
    msg["type"] = "session.update";
    msg["session"] = session;
    return msg.dump();
}

namespace {

// Ends at the end-of-audio marker without sending anything more.
asio::awaitable<void> send_audio(net::WebSocket& ws, AudioQueue& queue) {
    RealtimeAudioEncoder encoder;
    while (std::optional<AudioChunk> chunk = co_await queue.pop()) {
        const std::string msg = encoder.append_message(*chunk);
        co_await ws.send_text(msg);
    }
}

asio::awaitable<void> receive_events(net::WebSocket& ws, RealtimeTranscript& transcript) {
    while (auto msg = co_await ws.receive()) transcript.handle(msg->data);
}

}  // namespace

asio::awaitable<void> OpenAIRealtimeSTT::run(AudioQueue& queue, TextCallback on_partial,
                                             TextCallback on_final, StatusCallback on_status) {
    call(on_status, {RunStatusKind::connecting});
    // Built before the co_await: GCC 12 miscompiles braced lists inside one.
    net::Fields headers{{"Authorization", "Bearer " + api_key}};
    net::WebSocket ws =
        co_await net::WebSocket::connect(endpoint(), std::move(headers), connection);
    const std::string update = session_update();
    co_await ws.send_text(update);
    call(on_status, {RunStatusKind::connected});

    SttCallbacks callbacks{on_partial, on_final, on_status};
    RealtimeTranscript transcript(*this, std::move(callbacks));
    // Completed transcriptions are emitted as they arrive: nothing to flush.
    auto phase = net::first_to_end(send_audio(ws, queue), receive_events(ws, transcript));
    const std::function<void()> no_flush;
    co_await streaming_phase("OpenAI", std::move(phase), no_flush);
    co_await ws.close();
}

}  // namespace norvale
