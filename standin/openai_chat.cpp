/*
 * Serves chat completion requests from queued answers, or by tagging the last user message with
 * "[chat] ". A request runs through handle(), which under one mutex takes a delay, checks the
 * bearer key, picks one answer and, if the body asks for a stream, recuts the finished JSON into
 * server-sent events. The setters change the same state under the same mutex, so answers can be
 * queued while requests are being served. The static builders touch no state and only shape
 * answers, for callers that script them and for handle() alike.
 */
#include "standin/openai_chat.h"

#include "standin/identity.h"

namespace norvale::standin {
namespace {

using ojson = nlohmann::ordered_json;

// The content of the last "user" message, or nothing.
std::optional<std::string> last_user_text(const ojson& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return std::nullopt;
    // Goes backwards, so the latest turn wins. A user message whose content is not a string is
    // passed over, and an older one may then be taken.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->is_object() && it->value("role", "") == "user" && it->contains("content") &&
            (*it)["content"].is_string())
            return (*it)["content"].get<std::string>();
    }
    return std::nullopt;
}

// The language the system message asks the translation in ("... spoken
// <language> suitable ..."), or nothing.
std::string asked_language(const ojson& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty()) return {};
    const auto& first = messages->front();
    if (!first.is_object() || first.value("role", "") != "system" || !first.contains("content") ||
        !first["content"].is_string())
        return {};
    const auto text = first["content"].get<std::string>();
    const auto at = text.find(" spoken ");
    if (at == std::string::npos) return {};
    // 8 is the length of " spoken ", so "into spoken Dutch suitable for" yields "Dutch". The
    // result is the key that script_into() answers are looked up by, so it must match byte for
    // byte.
    const auto from = at + 8;
    const auto end = text.find(" suitable", from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// The text as a model's tokens would carry it: each word with the blank before it.
std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        // Searching from one past the start skips the blank that opens this token and makes each
        // round advance. "Hello big world" gives "Hello", " big", " world"; joined again, the
        // tokens are exactly the text.
        std::size_t end = text.find(' ', from + 1);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end;
    }
    return out;
}

std::string event_of(const ojson& chunk) {
    // Without indentation the JSON stays on one line, as one data field needs, and the blank line
    // ends the event. Bytes that are not valid UTF-8 are replaced here, where a plain dump() would
    // throw.
    return "data: " + chunk.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n\n";
}

// The pieces of a streamed answer: the role, a chunk a token, the finish, and
// (unless `complete` is false) the end marker.
std::vector<Response::Piece> stream_pieces(const std::optional<std::string>& content,
                                           const std::string& model,
                                           std::chrono::milliseconds first_token,
                                           std::chrono::milliseconds per_token, bool complete) {
    // Made once and captured by the lambda, so the chunks of one answer share their id.
    const std::string id = "chatcmpl-" + random_id(12);
    auto chunk = [&](ojson delta, ojson finish) {
        return ojson{{"id", id},
                     {"object", "chat.completion.chunk"},
                     {"created", 1767225600},
                     {"model", model},
                     {"system_fingerprint", "fp_standin"},
                     {"choices", ojson::array({{{"index", 0},
                                                {"delta", std::move(delta)},
                                                {"logprobs", nullptr},
                                                {"finish_reason", std::move(finish)}}})}};
    };
    std::vector<Response::Piece> pieces;
    // This chunk bears the wait for the first token, so the first word follows with no wait. With
    // first_token 300, per_token 20 and "Hello big" the waits are 300 (role), 0 ("Hello"), 20 ("
    // big"), 20 (finish) and 0 (end marker).
    pieces.push_back(
        {first_token, event_of(chunk({{"role", "assistant"}, {"content", ""}}, nullptr))});
    bool first = true;
    for (auto& token : tokens_of(content.value_or(""))) {
        pieces.push_back({first ? std::chrono::milliseconds(0) : per_token,
                          event_of(chunk({{"content", std::move(token)}}, nullptr))});
        first = false;
    }
    // Leaving here omits both the finish reason and the end marker, which is how a client can tell
    // that the answer broke off.
    if (!complete) return pieces;
    pieces.push_back({per_token, event_of(chunk(ojson::object(), "stop"))});
    pieces.push_back({std::chrono::milliseconds(0), "data: [DONE]\n\n"});
    return pieces;
}

// A finished answer turned into its streamed form; anything else (an error,
// an answer without choices) is sent as it is, as the service does.
void stream_into(Response& out, std::chrono::milliseconds first_token,
                 std::chrono::milliseconds per_token) {
    // An answer that already has pieces, such as one from broken_stream(), keeps its own pacing
    // and ending.
    if (out.status != 200 || out.drop || !out.pieces.empty()) return;
    // With exceptions off, a body that is not JSON becomes a discarded value, which fails the
    // is_object() test and is sent unchanged.
    const auto body = ojson::parse(out.body, nullptr, false);
    if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() ||
        body["choices"].empty())
        return;
    const auto& message = body["choices"][0].value("message", ojson::object());
    std::optional<std::string> content;
    if (message.contains("content") && message["content"].is_string())
        content = message["content"].get<std::string>();
    // Only the first choice is streamed. If its content is missing or not a string, the stream has
    // just the role, the finish and the end marker.
    out.pieces = stream_pieces(content, body.value("model", ""), first_token, per_token, true);
    out.content_type = "text/event-stream; charset=utf-8";
    out.body.clear();
}

}  // namespace

// The handler captures this, so the object must keep its address for as long as routes_ holds the
// route.
OpenAIChatStandin::OpenAIChatStandin(Server& server) : server_(server) {
    routes_.route(server_, "POST", std::string(PATH),
                  [this](const Request& r) { return handle(r); });
}

std::string OpenAIChatStandin::url() const {
    return server_.http_url();
}

void OpenAIChatStandin::require_key(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

void OpenAIChatStandin::script(Response response) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(response));
}

// The entry for a language stays in the map after its queue has run dry, which is why handle()
// also tests for an empty queue.
void OpenAIChatStandin::script_into(const std::string& language, Response response) {
    std::lock_guard lock(mutex_);
    scripted_into_[language].push_back(std::move(response));
}

// A second call replaces the first, it does not add to it; a count of 0 ends the delays.
void OpenAIChatStandin::delay(std::chrono::milliseconds delay, int count) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
    delay_count_ = count;
}

// Read when a request is handled, so it also paces answers that were scripted earlier, unless they
// already have pieces.
void OpenAIChatStandin::stream_timing(std::chrono::milliseconds first_token,
                                      std::chrono::milliseconds per_token) {
    std::lock_guard lock(mutex_);
    first_token_ = first_token;
    per_token_ = per_token;
}

// The pieces are built here with no waits, so stream_timing() has no effect on them, and they are
// set even if the request does not ask for a stream.
Response OpenAIChatStandin::broken_stream(const std::string& content, const std::string& model) {
    Response out;
    out.content_type = "text/event-stream; charset=utf-8";
    out.pieces = stream_pieces(content, model, std::chrono::milliseconds(0),
                               std::chrono::milliseconds(0), false);
    out.cut = true;
    return out;
}

// The content must be valid UTF-8, since dump() throws otherwise. The usage is fixed at 120 + 12 =
// 132 tokens whatever the content.
Response OpenAIChatStandin::answer(std::optional<std::string> content, const std::string& model) {
    ojson message = {{"role", "assistant"}};
    if (content) message["content"] = *content;
    message["refusal"] = nullptr;
    message["annotations"] = ojson::array();
    ojson body = {
        {"id", "chatcmpl-" + random_id(12)},
        {"object", "chat.completion"},
        {"created", 1767225600},
        {"model", model},
        {"choices", ojson::array({{{"index", 0},
                                   {"message", message},
                                   {"logprobs", nullptr},
                                   {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 12}, {"total_tokens", 132}}},
        {"service_tier", "default"},
        {"system_fingerprint", "fp_standin"}};
    return Response::json(200, body.dump());
}

// stream_into() leaves an empty choices list alone, so a client that asked for a stream gets this
// as plain JSON too.
Response OpenAIChatStandin::no_choices() {
    return Response::json(200, ojson{{"id", "chatcmpl-" + random_id(12)},
                                     {"object", "chat.completion"},
                                     {"choices", ojson::array()}}
                                   .dump());
}

Response OpenAIChatStandin::error(int status, const std::string& message, const std::string& type,
                                  const std::string& code) {
    return Response::json(
        status,
        ojson{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}
            .dump());
}

// Takes no lock, because it reads the server's list and none of the members that mutex_ guards.
std::vector<Request> OpenAIChatStandin::requests() const {
    std::vector<Request> out;
    for (auto& r : server_.requests())
        if (r.path == PATH) out.push_back(std::move(r));
    return out;
}

std::vector<ojson> OpenAIChatStandin::bodies() const {
    std::vector<ojson> out;
    // A body that is not JSON still adds an entry, a discarded value, so positions here match
    // those in requests().
    for (const auto& r : requests()) out.push_back(ojson::parse(r.body, nullptr, false));
    return out;
}

namespace {

// Follows the translator's glossary lines ("- term → rendering") of the system
// message, so that a run through the stand-in shows the glossary's effect.
std::string follow_glossary(const ojson& body, std::string text) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty() ||
        !(*messages)[0].is_object())
        return text;
    // Takes the first message whatever its role, unlike asked_language(), which insists on
    // "system".
    const auto& system = (*messages)[0];
    const auto content = system.find("content");
    if (content == system.end() || !content->is_string()) return text;
    const std::string& prompt = content->get_ref<const std::string&>();
    constexpr std::string_view arrow = " \u2192 ";
    for (std::size_t at = 0; (at = prompt.find("\n- ", at)) != std::string::npos;) {
        at += 3;
        // Without a further newline find() returns npos, the largest value, so min() ends the last
        // line at the end of the prompt. The newline itself is left in place, since the next
        // entry's "\n- " begins with it.
        const auto end = std::min(prompt.find('\n', at), prompt.size());
        const auto line = std::string_view(prompt).substr(at, end - at);
        const auto split = line.find(arrow);
        // An empty term would match at every position, and the replacing loop below would not end.
        if (split == std::string_view::npos || split == 0) continue;
        const std::string term(line.substr(0, split));
        const std::string rendering(line.substr(split + arrow.size()));
        for (std::size_t i = 0; (i = text.find(term, i)) != std::string::npos;) {
            text.replace(i, term.size(), rendering);
            // Steps past what was just put in, so a rendering that contains its term is not
            // replaced again: "cat → wildcat" turns "cat" into "wildcat" once. A later entry can
            // still change an earlier one's rendering.
            i += rendering.size();
        }
    }
    return text;
}

}  // namespace

Response OpenAIChatStandin::handle(const Request& request) {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds wait{0};
    // Counted before the key and body are looked at, so a refused request uses up a delay as well.
    if (delay_count_ > 0) {
        --delay_count_;
        wait = delay_;
    }
    Response out;
    const auto auth = request.header("Authorization").value_or("");
    const bool auth_ok =
        key_ ? auth == "Bearer " + *key_ : auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
    const auto body = ojson::parse(request.body, nullptr, false);
    const auto into = scripted_into_.find(body.is_object() ? asked_language(body) : std::string());
    // The order matters: a 401 leaves the queues untouched, a language's own queue goes before the
    // general one, and a scripted answer is sent even if the body is malformed. The 400 is reached
    // only when nothing is scripted.
    if (!auth_ok) {
        out = error(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
    } else if (into != scripted_into_.end() && !into->second.empty()) {
        out = std::move(into->second.front());
        into->second.pop_front();
    } else if (!scripted_.empty()) {
        out = std::move(scripted_.front());
        scripted_.pop_front();
    } else if (!body.is_object() || !body.contains("model") || !last_user_text(body)) {
        out = error(400, "We could not parse the JSON body of your request.",
                    "invalid_request_error", "invalid_json");
    } else {
        out = answer("[chat] " + follow_glossary(body, *last_user_text(body)),
                     body.value("model", ""));
    }
    if (body.is_object() && body.value("stream", false)) stream_into(out, first_token_, per_token_);
    // Adds to the delay a scripted answer may already carry. The wait is only noted in the answer,
    // not slept here, so the mutex is not held through it.
    out.delay += wait;
    return out;
}

}  // namespace norvale::standin
