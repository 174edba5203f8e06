#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/stt_parts.h"
#include "engine/stt_phase.h"
#include "engine/stt_terms.h"
#include "engine/utf8.h"
#include "net/endpoints.h"
#include "net/loop.h"
#include "net/websocket.h"

namespace norvale {

namespace asio = boost::asio;
using nlohmann::json;

// The fields of a "Results" message that the transcript reads.
struct DeepgramResults {
    std::string text;  // first alternative's transcript, trimmed
    bool is_final = false;
    bool speech_final = false;
    std::optional<double> start;
    double duration = 0.0;
    // The span of the recognized words, when every word carries its times:
    // the window above also holds the silence around them.
    std::optional<double> words_start;
    std::optional<double> words_end;
};

namespace {

constexpr std::string_view CLOSE_STREAM = R"({"type":"CloseStream"})";

bool flag(const json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_boolean() && it->get<bool>();
}

std::optional<double> number(const json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

json parse(std::string_view frame) {
    try {
        return json::parse(frame);
    } catch (const json::exception&) {
        throw SttError("The speech server sent a message that is not JSON.");
    }
}

std::string type_of(const json& msg) {
    if (!msg.is_object()) return {};
    auto it = msg.find("type");
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first word's start and the last word's end, on the same timeline as the
// message's own `start`; nothing unless every word has both times.
void read_word_times(const json& alt, DeepgramResults& r) {
    const auto words = alt.find("words");
    if (words == alt.end() || !words->is_array() || words->empty()) return;
    double first = 0.0, last = 0.0;
    for (std::size_t i = 0; i < words->size(); ++i) {
        const json& w = (*words)[i];
        if (!w.is_object()) return;
        const auto start = number(w, "start"), end = number(w, "end");
        if (!start || !end) return;
        first = i == 0 ? *start : std::min(first, *start);
        last = i == 0 ? *end : std::max(last, *end);
    }
    r.words_start = first;
    r.words_end = std::max(first, last);
}

DeepgramResults read_results(const json& msg) {
    const json* alt = nullptr;
    if (auto ch = msg.find("channel"); ch != msg.end() && ch->is_object()) {
        if (auto alts = ch->find("alternatives");
            alts != ch->end() && alts->is_array() && !alts->empty() && (*alts)[0].is_object()) {
            alt = &(*alts)[0];
        }
    }
    if (!alt) throw SttError("The speech server sent Results without a transcript alternative.");
    DeepgramResults r;
    if (auto t = alt->find("transcript"); t != alt->end() && t->is_string()) {
        r.text = std::string(trim_space(t->get_ref<const std::string&>()));
    }
    r.is_final = flag(msg, "is_final");
    r.speech_final = flag(msg, "speech_final");
    r.start = number(msg, "start");
    r.duration = number(msg, "duration").value_or(0.0);
    read_word_times(*alt, r);
    return r;
}

}  // namespace

DeepgramTranscript::DeepgramTranscript(const DeepgramSTT& stt, SttCallbacks callbacks)
    : stt_(stt), cb_(std::move(callbacks)) {}

void DeepgramTranscript::handle(std::string_view frame) {
    const json msg = parse(frame);
    const std::string type = type_of(msg);
    if (type == "Results") {
        results(read_results(msg));
    } else if (type == "UtteranceEnd") {
        flush();
    } else if (type == "Error") {
        // The message as the service wrote it.
        call(cb_.on_status,
             {RunStatusKind::service_message, 0.0, std::string(trim_space(frame)), nullptr});
    }
}

void DeepgramTranscript::results(const DeepgramResults& r) {
    const auto now = stt_.clock();
    if (!r.is_final) {
        if (r.text.empty()) return;
        std::string shown = joined();
        call(cb_.on_partial, shown.empty() ? r.text : shown + " " + r.text);
        return;
    }
    if (r.start && stt_.on_heard) stt_.on_heard(*r.start + r.duration);
    if (!r.text.empty()) {
        if (!sentence_start_) sentence_start_ = now;
        pieces_.push_back(r.text);
        // The words' own times where the service gives them; else the window's.
        if (r.words_start) {
            if (!rel_start_) rel_start_ = *r.words_start;
            rel_end_ = *r.words_end;
        } else if (r.start) {
            if (!rel_start_) rel_start_ = *r.start;
            rel_end_ = *r.start + r.duration;
        }
    }
    if (pieces_.empty()) return;
    const std::string text = joined();
    if (r.speech_final || flush_due(text, now)) {
        flush();
    } else {
        call(cb_.on_partial, text);
    }
}

bool DeepgramTranscript::flush_due(const std::string& text,
                                   std::chrono::steady_clock::time_point now) const {
    const std::string_view body = trim_space_right(text);
    for (std::string_view end : SENTENCE_END) {
        if (body.ends_with(end)) return true;
    }
    if (count_code_points(text) >= static_cast<std::size_t>(stt_.max_segment_chars)) return true;
    return sentence_start_ &&
           std::chrono::duration<double>(now - *sentence_start_).count() >= stt_.max_segment_sec;
}

std::string DeepgramTranscript::joined() const {
    std::string out;
    for (const auto& p : pieces_) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

void DeepgramTranscript::flush() {
    if (!pieces_.empty()) {
        const std::string text = joined();
        pieces_.clear();
        if (stt_.on_segment) stt_.on_segment(text, rel_start_, rel_end_);
        call(cb_.on_final, text);
    }
    sentence_start_.reset();
    rel_start_.reset();
    rel_end_.reset();
}

DeepgramSTT::DeepgramSTT(std::string api_key, std::string language, std::string model,
                         int max_segment_chars, double max_segment_sec)
    : Recognizer(std::move(api_key), std::move(language), std::move(model)),
      max_segment_chars(max_segment_chars),
      max_segment_sec(max_segment_sec) {}

std::string DeepgramSTT::endpoint(const std::string& attempt_model) const {
    return net::deepgram_url() + "/v1/listen?" +
           net::url_encode({{"model", attempt_model},
                            {"language", language},
                            {"encoding", "linear16"},
                            {"sample_rate", "16000"},
                            {"channels", "1"},
                            {"interim_results", "true"},
                            {"punctuate", "true"},
                            {"smart_format", "true"},
                            {"endpointing", "400"},
                            {"utterance_end_ms", "1200"},
                            {"vad_events", "true"}}) +
           deepgram_terms_query(terms, attempt_model);
}

namespace {

// Streams the queue until the end-of-audio marker; then asks the service to
// finish and waits (bounded) while the receiver takes its last results.
asio::awaitable<void> send_audio(net::WebSocket& ws, AudioQueue& queue,
                                 std::chrono::milliseconds drain) {
    for (;;) {
        std::optional<AudioChunk> chunk = co_await queue.pop();
        if (!chunk) break;
        co_await ws.send_binary(*chunk);
    }
    co_await ws.send_text(CLOSE_STREAM);
    co_await net::sleep_for(drain);
}

asio::awaitable<void> receive_results(net::WebSocket& ws, DeepgramTranscript& transcript) {
    while (auto msg = co_await ws.receive()) transcript.handle(msg->data);
}

}  // namespace

asio::awaitable<void> DeepgramSTT::run(AudioQueue& queue, TextCallback on_partial,
                                       TextCallback on_final, StatusCallback on_status) {
    std::vector<std::string> models{model};
    if (model != "nova-2") models.emplace_back("nova-2");

    std::exception_ptr rejection;
    for (const std::string& attempt : models) {
        call(on_status, {RunStatusKind::connecting});
        std::optional<net::WebSocket> ws;
        try {
            // Built before the co_await: GCC 12 miscompiles braced lists inside one.
            net::Fields headers{{"Authorization", "Token " + api_key}};
            ws.emplace(co_await net::WebSocket::connect(endpoint(attempt), std::move(headers),
                                                        connection));
        } catch (const net::HandshakeRejected& e) {
            rejection = std::current_exception();
            call(on_status, {RunStatusKind::connect_refused, 0.0, attempt, rejection});
            continue;
        }
        call(on_status, {RunStatusKind::connected});

        SttCallbacks callbacks{on_partial, on_final, on_status};
        DeepgramTranscript transcript(*this, std::move(callbacks));
        // Whatever the service sent before it closed, failed or passed the drain
        // bound is a finished sentence: the last one before Stop, or before the
        // connection broke, would otherwise be lost.
        auto phase = net::first_to_end(send_audio(*ws, queue, close_drain),
                                       receive_results(*ws, transcript));
        const std::function<void()> flush = [&transcript] { transcript.flush(); };
        const std::size_t ended = co_await streaming_phase("Deepgram", std::move(phase), flush);
        if (ended == 0) {
            ws->abort();  // the drain bound passed: the service had its chance
        } else {
            co_await ws->close();
        }
        co_return;
    }
    std::rethrow_exception(rejection);
}

}  // namespace norvale
