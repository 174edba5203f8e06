#pragma once
// Glossary terms as the recognizers take them: Deepgram's `keyterm` (Nova-3,
// Flux) or `keywords` (older models) in the handshake query, OpenAI Realtime's
// transcription prompt; and each provider's limit, which the panel checks
// before a run, since Deepgram stalls silently on a list over it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

enum class TermsParam { keyterm, keywords, prompt };

struct TermsLimit {
    TermsParam param = TermsParam::keyterm;
    std::size_t max_terms = 0;
    std::size_t max_tokens = 0;  // 0: no token limit
};

// `provider` as in the settings ("openai", else Deepgram).
TermsLimit terms_limit(std::string_view provider, std::string_view model);

// The tokens a term costs, estimated on the high side: a run of ASCII
// letters and digits a token per four characters, every other character
// (punctuation, Hangul, kana, ideographs) a token of its own.
std::size_t estimate_tokens(std::string_view term);

// What a list sends under a limit. For `keywords` each word is one keyword.
struct TermsCount {
    std::size_t terms = 0;
    std::size_t tokens = 0;
    TermsLimit limit;
    bool over() const {
        return terms > limit.max_terms || (limit.max_tokens && tokens > limit.max_tokens);
    }
};
TermsCount count_terms(const std::vector<std::string>& terms, std::string_view provider,
                       std::string_view model);

// The query parameters for Deepgram with `model` ("&keyterm=...&keyterm=..."
// or "&keywords=..."), each value percent-encoded; the list is cut where it
// would pass the model's limit.
std::string deepgram_terms_query(const std::vector<std::string>& terms, std::string_view model);

// The transcription prompt of OpenAI Realtime: the terms, comma-separated,
// cut at the limit; empty without terms.
std::string realtime_terms_prompt(const std::vector<std::string>& terms);

}  // namespace norvale
