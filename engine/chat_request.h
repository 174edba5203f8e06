#pragma once
// The OpenAI Chat Completions request of a caption translation and the reading
// of its answer. Qt-free and network-free: the app's direct translator and the
// server's /api/translate both build their requests here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/terms.h"
#include "net/sse_reader.h"

namespace norvale {

// (source text, translation), oldest first.
using ChatHistory = std::vector<std::pair<std::string, std::string>>;

// The system prompt for two language codes (a code missing from LANGUAGES is
// put in as it is); with glossary rules, the rule that each listed term is
// rendered as listed, one "- term → rendering" line per rule.
std::string chat_system_prompt(std::string_view source, std::string_view target,
                               const TermRules& glossary = {});

// The request body: system prompt, the history as user/assistant turns, the
// text; the model's parameters (gpt-5 models take max_completion_tokens and a
// minimal reasoning effort instead of temperature and max_tokens).
// `stream` asks for the answer as server-sent events (see ChatStream).
std::string chat_request_body(const std::string& model, std::string_view source,
                              std::string_view target, const ChatHistory& history,
                              const std::string& text, const TermRules& glossary = {},
                              bool stream = false);

// The first choice's message content, untrimmed; empty when it has none.
// Throws std::runtime_error for a body that is not JSON or has no choices.
std::string chat_first_content(const std::string& body);

// "OpenAI error <status>[: <the service's message>]".
std::string chat_failure(long status, const std::string& body);

// A streamed answer as it arrives: server-sent events whose chunks continue
// the first choice's text (choices[0].delta.content), ended by "data: [DONE]".
class ChatStream {
  public:
    // The answer's bytes, in pieces of any size; true when the text grew.
    // Throws std::runtime_error for an error event or a chunk that is not JSON.
    bool feed(std::string_view bytes);
    // Untrimmed, as written so far.
    const std::string& text() const { return text_; }
    // The stream's end marker arrived: text() is the whole answer. A stream
    // that stops without it broke off.
    bool done() const { return done_; }

  private:
    net::SseReader sse_;
    std::string text_;
    bool done_ = false;
};

}  // namespace norvale
