/*
 * Plays the server's side of a realtime transcription WebSocket: it checks the request, greets
 * with a session, takes updates and audio, and sends transcript events paced by the amount of
 * audio received. Impl does this in check(), open(), frame() and closed(), which serve_websocket()
 * is given. Each opened connection has one position shared by the connections, progress and
 * sessions lists and found through its peer id. The handlers collect their replies inside a
 * monitor update and send them after it. The public methods go through the same monitor, except
 * script() and url().
 */
#include "standin/openai_realtime.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <sstream>

namespace norvale::standin {

using ojson = nlohmann::ordered_json;

namespace openai {
namespace {

std::string event_id() {
    // One counter for the whole process, atomic because the event builders are free functions that
    // can be called without a monitor. The first id is "event_standin1".
    static std::atomic<unsigned> n{0};
    return "event_standin" + std::to_string(++n);
}

}  // namespace

std::string delta(std::string_view item_id, std::string_view text) {
    return ojson{{"type", "conversation.item.input_audio_transcription.delta"},
                 {"event_id", event_id()},
                 {"item_id", item_id},
                 {"content_index", 0},
                 {"delta", text}}
        .dump();
}

std::string completed(std::string_view item_id, std::optional<std::string_view> transcript) {
    ojson msg{{"type", "conversation.item.input_audio_transcription.completed"},
              {"event_id", event_id()},
              {"item_id", item_id},
              {"content_index", 0}};
    // The member is written in either case: without a transcript it is null, not absent.
    msg["transcript"] = transcript ? ojson(*transcript) : ojson(nullptr);
    msg["usage"] = {{"type", "tokens"},
                    {"total_tokens", 42},
                    {"input_tokens", 30},
                    {"input_token_details", {{"text_tokens", 0}, {"audio_tokens", 30}}},
                    {"output_tokens", 12}};
    return msg.dump();
}

std::string speech_started(std::string_view item_id, int audio_start_ms) {
    return ojson{{"type", "input_audio_buffer.speech_started"},
                 {"event_id", event_id()},
                 {"audio_start_ms", audio_start_ms},
                 {"item_id", item_id}}
        .dump();
}

std::string speech_stopped(std::string_view item_id, int audio_end_ms) {
    return ojson{{"type", "input_audio_buffer.speech_stopped"},
                 {"event_id", event_id()},
                 {"audio_end_ms", audio_end_ms},
                 {"item_id", item_id}}
        .dump();
}

std::string committed(std::string_view item_id) {
    return ojson{{"type", "input_audio_buffer.committed"},
                 {"event_id", event_id()},
                 {"previous_item_id", nullptr},
                 {"item_id", item_id}}
        .dump();
}

// Builds an event for a socket that is already open. The outer event_id names this event; the
// inner one stays null, so the error points to no client event.
std::string error(std::string_view code, std::string_view message, std::string_view type) {
    return ojson{{"type", "error"},
                 {"event_id", event_id()},
                 {"error",
                  {{"type", type},
                   {"code", code},
                   {"message", message},
                   {"param", nullptr},
                   {"event_id", nullptr}}}}
        .dump();
}

// The body of an HTTP refusal, used by check() before there is a socket, hence without an event
// type or id.
std::string rejection(std::string_view code, std::string_view message) {
    return ojson{{"error",
                  {{"message", message},
                   {"type", "invalid_request_error"},
                   {"param", nullptr},
                   {"code", code}}}}
        .dump();
}

}  // namespace openai

namespace {

// The state a connection starts from. Its transcription is null until a session.update sets it.
ojson default_session() {
    return {{"type", "transcription"},
            {"object", "realtime.transcription_session"},
            {"id", "sess_standin"},
            {"expires_at", 1893456000},
            {"audio",
             {{"input",
               {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}},
                {"transcription", nullptr},
                {"noise_reduction", nullptr},
                {"turn_detection",
                 {{"type", "server_vad"},
                  {"threshold", 0.5},
                  {"prefix_padding_ms", 300},
                  {"silence_duration_ms", 200}}}}}}},
            {"include", nullptr}};
}

std::optional<std::string> base64_decode(const std::string& text) {
    // Base64 comes in groups of four characters, each giving three bytes, and the output buffer
    // below is sized on that.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QQ==" decodes to 3
    // bytes, less 2 for the padding, which leaves the single byte "A".
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

constexpr const char* BETA_MESSAGE =
    "The Realtime API beta shape is no longer supported. Use the GA interface.";

}  // namespace

struct OpenAIRealtimeStandin::Impl {
    Monitor monitor;  // guards what follows
    std::optional<std::string> key;
    std::optional<Response> reject;
    std::vector<std::string> narration;
    std::vector<Connection> connections;
    // Grows in step with connections and sessions, in open() only, and none of the three ever
    // shrinks, so a position stays valid after its connection has closed.
    std::vector<WsScript::Progress> progress;
    std::vector<ojson> sessions;
    std::map<std::size_t, std::size_t> index;  // peer id -> connection
    std::vector<Request> rejected;

    WsScript script;

    std::optional<Response> check(const Request& req) {
        auto refusal = monitor.read([&]() -> std::optional<Response> {
            // A refusal set by reject_all() comes before the key check, and the key before the
            // query, so a request with several problems gets the first of these answers.
            if (reject) return reject;
            auto auth = req.header("Authorization").value_or("");
            bool auth_ok =
                key ? auth == "Bearer " + *key : auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
            if (!auth_ok) {
                return Response::json(
                    401, openai::rejection("invalid_api_key", "Incorrect API key provided."));
            }
            // Either parameter is enough: intent=transcription passes without a model, and a model
            // passes without that intent.
            if (req.query_value("intent") != "transcription" && !req.query_value("model")) {
                return Response::json(400,
                                      openai::rejection("missing_required_parameter",
                                                        "Missing required parameter: 'model'."));
            }
            return std::nullopt;
        });
        // Only refused requests are listed here; open() keeps an accepted one in its Connection.
        if (refusal) monitor.update([&] { rejected.push_back(req); });
        return refusal;
    }

    void open(WsPeer& peer, const Request& req) {
        WsActions actions = monitor.update([&] {
            // The size before the push is the position the new entry will get, 0 for the first
            // peer. It is recorded before the beta check, so that frame() and closed() find a
            // position for a beta client too.
            index[peer.id()] = connections.size();
            // Filled by position, so the values must follow the order of Connection's members.
            connections.push_back({req, {}, {}, 0, std::nullopt, false});
            progress.emplace_back();
            sessions.push_back(default_session());
            // A beta client is let in and then told so by an error event and a normal close, not
            // by an HTTP refusal. The script is not started for it.
            if (req.header("OpenAI-Beta")) {
                return WsActions{
                    WsAction::text(openai::error("beta_api_shape_disabled", BETA_MESSAGE)),
                    WsAction::close(1000)};
            }
            WsActions due{WsAction::text(ojson{
                {"type", "session.created"},
                {"event_id", "event_standin_created"},
                {"session", sessions.back()}}.dump())};
            // Scripted actions are appended, so session.created is the first thing a client
            // receives.
            WsActions scripted = script.opened(progress.back());
            due.insert(due.end(), scripted.begin(), scripted.end());
            return due;
        });
        // Sent after update() has returned, so that no sending happens inside the monitor.
        peer.perform(std::move(actions));
    }

    // Validates a session.update and answers it.
    WsAction session_update(std::size_t i, const ojson& msg) {
        // A missing session becomes an empty object, which then fails the type check and is
        // answered with an error.
        const ojson& session = msg.value("session", ojson::object());
        if (session.value("type", "") != "transcription") {
            return WsAction::text(openai::error(
                "invalid_value", "Invalid value for 'session.type': expected 'transcription'."));
        }
        // Each missing level falls back to an empty object, so an update that says nothing of the
        // format passes the check below.
        ojson format =
            session.contains("audio")
                ? session["audio"].value("input", ojson::object()).value("format", ojson::object())
                : ojson::object();
        // The rate matters only for PCM, which is also assumed when no type is given: {"rate":
        // 16000} is refused, while a format without a rate, or of another type, passes.
        if (format.value("type", "audio/pcm") == "audio/pcm" && format.contains("rate") &&
            format["rate"] != 24000) {
            return WsAction::text(openai::error(
                "invalid_value",
                "Invalid 'session.audio.input.format.rate'. Only a 24kHz sample rate is "
                "supported."));
        }
        // Reached only after the checks, so a refused update changes nothing. A merge patch keeps
        // what the update does not name: a new silence_duration_ms leaves the threshold at 0.5. A
        // null removes the member.
        sessions[i].merge_patch(session);
        return WsAction::text(ojson{
            {"type", "session.updated"},
            {"event_id", "event_standin_updated"},
            {"session",
             sessions[i]}}.dump());
    }

    // Sends one event for each 0.4 seconds of audio completed between the two byte totals, so the
    // size of the single appends does not matter. From 1.5 to 3.2 steps, marks 2 and 3 are due; a
    // total exactly on a mark counts as already sent.
    WsActions narrate(std::size_t before, std::size_t after) {
        WsActions out;
        if (narration.empty()) return out;
        constexpr std::size_t STEP = BYTES_PER_SECOND * 4 / 10;
        for (std::size_t mark = (before / STEP + 1) * STEP; mark <= after; mark += STEP) {
            std::size_t n = mark / STEP - 1;  // 0, 1, 2... words across sentences
            std::size_t sentence = 0;
            std::vector<std::string> words;
            // Finds the place from the total alone, with no position stored. A sentence of k words
            // takes k + 1 steps, so "Hello there" and "Bye" give n = 0 "Hello", 1 " there", 2
            // completed, 3 "Bye", 4 completed, and 5 starts again with "Hello". An empty sentence
            // still takes one step, so the search always moves on.
            for (;; ++sentence) {
                std::istringstream in(narration[sentence % narration.size()]);
                words.clear();
                for (std::string w; in >> w;) words.push_back(w);
                if (n <= words.size()) break;  // one step per word, one for completion
                n -= words.size() + 1;
            }
            // Uses the running number, not the wrapped one, so a sentence that is told again gets
            // a new item id.
            std::string item = "item_standin" + std::to_string(sentence);
            if (n < words.size()) {
                // The blank goes before each word but the first, so the deltas of an item join
                // into the sentence with single blanks.
                out.push_back(WsAction::text(openai::delta(item, (n ? " " : "") + words[n])));
            } else {
                out.push_back(WsAction::text(
                    openai::completed(item, narration[sentence % narration.size()])));
            }
        }
        return out;
    }

    void frame(WsPeer& peer, const WsFrame& f) {
        WsActions actions = monitor.update([&] {
            const std::size_t i = index.at(peer.id());
            Connection& c = connections[i];
            WsScript::Progress& p = progress[i];
            // Recorded before parsing, so frames that are answered with an error are listed too.
            c.frames.push_back(f);
            auto msg = ojson::parse(f.data, nullptr, false);
            // Returns early, so a frame that is not a JSON object does not reach the script.
            if (f.binary || !msg.is_object()) {
                return WsActions{WsAction::text(openai::error(
                    "invalid_json", "The server could not parse the event as JSON."))};
            }
            const std::string type = msg.value("type", "");
            WsActions due;
            if (type == "transcription_session.update") {
                due = {WsAction::text(openai::error("beta_api_shape_disabled", BETA_MESSAGE)),
                       WsAction::close(1000)};
            } else if (type == "session.update") {
                // Keeps the raw text of the latest update, even one that session_update() then
                // refuses.
                c.session_update = f.data;
                due.push_back(session_update(i, msg));
            } else if (type == "input_audio_buffer.append") {
                auto pcm = base64_decode(msg.value("audio", ""));
                if (!pcm) {
                    due.push_back(WsAction::text(
                        openai::error("invalid_value", "Invalid 'audio': not valid base64.")));
                } else {
                    // Must be read before the append, since narrate() works on the totals before
                    // and after it.
                    const std::size_t before = c.audio.size();
                    c.audio += *pcm;
                    ++c.appends;
                    due = script.audio(p, pcm->size());
                    WsActions spoken = narrate(before, c.audio.size());
                    due.insert(due.end(), spoken.begin(), spoken.end());
                }
            }
            // Runs for each parsed message, including types that have no branch above; those get
            // only what the script says. Its actions come after the built-in reply.
            WsActions scripted = script.message(p, type);
            due.insert(due.end(), scripted.begin(), scripted.end());
            return due;
        });
        peer.perform(std::move(actions));
    }

    void closed(WsPeer& peer) {
        // The record is only marked, not removed, so it can still be read after the close. at()
        // throws for a peer that open() has not seen.
        monitor.update([&] { connections[index.at(peer.id())].ended = true; });
    }
};

// The handlers belong to Impl and not to this object, so they do not depend on its address. The
// url is asked for once, here.
OpenAIRealtimeStandin::OpenAIRealtimeStandin(Server& server)
    : impl_(std::make_shared<Impl>()), url_(server.ws_url()) {
    serve_websocket(server, std::string(PATH), impl_);
}

std::string OpenAIRealtimeStandin::url() const {
    return url_;
}

void OpenAIRealtimeStandin::require_key(std::string key) {
    impl_->monitor.update([&] { impl_->key = std::move(key); });
}

// Stays in force for all later requests, as no method clears it. Connections already open are not
// affected, because only check() looks at it.
void OpenAIRealtimeStandin::reject_all(int status, std::string body) {
    impl_->monitor.update([&] { impl_->reject = Response::json(status, std::move(body)); });
}

WsScript& OpenAIRealtimeStandin::script() {
    return impl_->script;
}

// Also applies to open connections, whose place follows from the audio they have sent: after 4
// seconds, or 10 steps, the next event is the one for n = 10, not the first word. An empty list
// stops the narration.
void OpenAIRealtimeStandin::narrate(std::vector<std::string> sentences) {
    impl_->monitor.update([&] { impl_->narration = std::move(sentences); });
}

std::vector<OpenAIRealtimeStandin::Connection> OpenAIRealtimeStandin::connections() const {
    // Returns a copy taken inside the monitor, with the audio received so far, which later frames
    // do not change.
    return impl_->monitor.read([&] { return impl_->connections; });
}

std::vector<Request> OpenAIRealtimeStandin::rejected() const {
    return impl_->monitor.read([&] { return impl_->rejected; });
}

bool OpenAIRealtimeStandin::wait_for(
    const std::function<bool(const std::vector<Connection>&)>& done,
    std::chrono::milliseconds timeout) const {
    // The condition sees the live list, not a copy, so it must keep no reference to an element: a
    // later open() may move them.
    return impl_->monitor.wait_for([&] { return done(impl_->connections); }, timeout);
}

}  // namespace norvale::standin
