/*
 * Builds the JSON body of a translation request and reads the answer, whole or streamed. The body
 * starts with the system prompt, then replays the history as alternating turns and ends with the
 * new text. A whole answer goes through chat_first_content(), an error answer through
 * chat_failure(), and a streamed one piece by piece through ChatStream::feed(), which gathers the
 * text until the end marker. Parsing is done without parser exceptions, so malformed JSON shows up
 * as a value that is not an object.
 */
#include "engine/chat_request.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "app/languages.h"

namespace norvale {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int MAX_TOKENS = 300;

}  // namespace

std::string chat_system_prompt(std::string_view source, std::string_view target,
                               const TermRules& glossary) {
    std::string prompt =
        "You are a live subtitle translator. Translate the speaker's " +
        std::string(language_name(source)) + " speech into natural, concise spoken " +
        std::string(language_name(target)) +
        " suitable for on-screen captions. Output ONLY the translation with no quotes, notes, "
        "or explanations. Be brief: drop fillers and repetitions so the caption fits on "
        "screen; never add content. Keep names and numbers as-is. If the input is empty or "
        "unintelligible, output an empty string.";
    if (glossary.empty()) return prompt;
    prompt +=
        " Glossary: wherever a term on the left of an arrow occurs, write it exactly as "
        "given on the right, never translated otherwise:";
    // Each rule brings its own leading newline, so the list starts on a fresh line after the colon
    // and the prompt ends without a trailing one.
    for (const auto& rule : glossary) prompt += "\n- " + rule.term + " → " + rule.rendering;
    return prompt;
}

std::string chat_request_body(const std::string& model, std::string_view source,
                              std::string_view target, const ChatHistory& history,
                              const std::string& text, const TermRules& glossary, bool stream) {
    ojson messages = ojson::array();
    // The nested braces become a JSON object, not an array, because every inner pair starts with a
    // string.
    messages.push_back(
        {{"role", "system"}, {"content", chat_system_prompt(source, target, glossary)}});
    for (const auto& [said, translated] : history) {
        messages.push_back({{"role", "user"}, {"content", said}});
        messages.push_back({{"role", "assistant"}, {"content", translated}});
    }
    messages.push_back({{"role", "user"}, {"content", text}});
    ojson body;
    body["model"] = model;
    body["messages"] = std::move(messages);
    // Matched by prefix, so any model name that begins this way takes this branch. The token limit
    // is the same in both; only its key differs.
    if (model.starts_with("gpt-5")) {
        body["max_completion_tokens"] = MAX_TOKENS;
        body["reasoning_effort"] = "minimal";
    } else {
        body["temperature"] = 0.2;
        body["max_tokens"] = MAX_TOKENS;
    }
    if (stream) body["stream"] = true;
    // Compact output. Invalid UTF-8 in the text or history becomes the replacement character; the
    // default handler would throw instead.
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Two kinds of bad answer are kept apart: a body without a usable choices array throws, while a
// first choice without string content gives an empty string, which the caller sees as an empty
// translation.
std::string chat_first_content(const std::string& body) {
    const auto answer = ojson::parse(body, nullptr, false);
    if (!answer.is_object()) throw std::runtime_error("OpenAI answer is not JSON");
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty())
        throw std::runtime_error("OpenAI answer has no choices");
    const auto& first = (*choices)[0];
    if (!first.is_object()) return {};
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {};
    return content->get<std::string>();
}

// Never fails on an odd body: status 502 with an HTML page gives "OpenAI error 502", while a JSON
// error object with a string message has that message added after a colon.
std::string chat_failure(long status, const std::string& body) {
    std::string detail;
    const auto answer = ojson::parse(body, nullptr, false);
    if (answer.is_object()) {
        const auto err = answer.find("error");
        if (err != answer.end() && err->is_object()) {
            const auto msg = err->find("message");
            if (msg != err->end() && msg->is_string()) detail = msg->get<std::string>();
        }
    }
    auto message = "OpenAI error " + std::to_string(status);
    return detail.empty() ? message : message + ": " + detail;
}

// One call may complete several events or none, so the result covers the whole call: half an event
// returns false, and the call that brings the rest returns true if it held text. Text gathered
// before a throw stays in text_.
bool ChatStream::feed(std::string_view bytes) {
    bool grew = false;
    sse_.feed(bytes, [&](const net::SseEvent& ev) {
        // Events after the end marker are ignored, even when they arrive in the same bytes.
        if (done_) return;
        if (ev.data == "[DONE]") {
            done_ = true;
            return;
        }
        // The marker is not JSON, so it has to be recognised before this parse.
        const auto chunk = ojson::parse(ev.data, nullptr, false);
        if (!chunk.is_object()) throw std::runtime_error("OpenAI stream chunk is not JSON");
        if (const auto err = chunk.find("error"); err != chunk.end()) {
            std::string detail;
            if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
                detail = (*err)["message"].get<std::string>();
            throw std::runtime_error(detail.empty() ? "OpenAI error" : "OpenAI error: " + detail);
        }
        const auto choices = chunk.find("choices");
        // The last chunk may carry usage alone, with no choices.
        if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
        const auto& first = (*choices)[0];
        if (!first.is_object()) return;
        const auto delta = first.find("delta");
        if (delta == first.end() || !delta->is_object()) return;
        const auto content = delta->find("content");
        if (content == delta->end() || !content->is_string()) return;
        const auto& piece = content->get_ref<const std::string&>();
        // An empty piece must not report growth.
        if (piece.empty()) return;
        text_ += piece;
        grew = true;
    });
    return grew;
}

}  // namespace norvale
