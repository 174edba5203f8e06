#include "engine/stt_terms.h"

#include "net/https.h"

namespace norvale {
namespace {

// Deepgram: Keyterm Prompting takes up to 100 terms within 500 tokens; for
// Keywords it names 100 as the most before custom training.
constexpr TermsLimit KEYTERM_LIMIT{TermsParam::keyterm, 100, 500};
constexpr TermsLimit KEYWORDS_LIMIT{TermsParam::keywords, 100, 0};
// OpenAI's transcription prompt: the 224 tokens a Whisper prompt holds.
constexpr TermsLimit PROMPT_LIMIT{TermsParam::prompt, 100, 224};

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::vector<std::string> words_of(const std::string& term) {
    std::vector<std::string> words;
    std::string word;
    for (char c : term) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The units the limit counts: terms, or for keywords their words.
std::vector<std::string> units(const std::vector<std::string>& terms, TermsParam param) {
    if (param != TermsParam::keywords) return terms;
    std::vector<std::string> out;
    for (const auto& t : terms)
        for (auto& w : words_of(t)) out.push_back(std::move(w));
    return out;
}

// The units that fit within `limit`, in order.
std::vector<std::string> within(const std::vector<std::string>& list, const TermsLimit& limit) {
    std::vector<std::string> out;
    std::size_t tokens = 0;
    for (const auto& unit : list) {
        if (out.size() == limit.max_terms) break;
        tokens += estimate_tokens(unit);
        if (limit.max_tokens && tokens > limit.max_tokens) break;
        out.push_back(unit);
    }
    return out;
}

}  // namespace

TermsLimit terms_limit(std::string_view provider, std::string_view model) {
    if (provider == "openai") return PROMPT_LIMIT;
    return model.starts_with("nova-3") || model.starts_with("flux") ? KEYTERM_LIMIT
                                                                    : KEYWORDS_LIMIT;
}

std::size_t estimate_tokens(std::string_view term) {
    std::size_t tokens = 0, run = 0;
    auto end_run = [&] {
        tokens += (run + 3) / 4;
        run = 0;
    };
    for (std::size_t i = 0; i < term.size(); ++i) {
        const auto c = static_cast<unsigned char>(term[i]);
        if (ascii_alnum(c)) {
            ++run;
            continue;
        }
        end_run();
        const bool continuation = (c & 0xC0) == 0x80;
        if (c != ' ' && c != '\t' && !continuation) ++tokens;
    }
    end_run();
    return tokens;
}

TermsCount count_terms(const std::vector<std::string>& terms, std::string_view provider,
                       std::string_view model) {
    TermsCount count;
    count.limit = terms_limit(provider, model);
    const auto list = units(terms, count.limit.param);
    count.terms = list.size();
    for (const auto& unit : list) count.tokens += estimate_tokens(unit);
    return count;
}

std::string deepgram_terms_query(const std::vector<std::string>& terms, std::string_view model) {
    const TermsLimit limit = terms_limit("deepgram", model);
    const char* name = limit.param == TermsParam::keyterm ? "&keyterm=" : "&keywords=";
    std::string query;
    for (auto unit : within(units(terms, limit.param), limit)) {
        // A colon would be read as the keyword's intensifier: give it the default one.
        if (limit.param == TermsParam::keywords && unit.find(':') != std::string::npos)
            unit += ":1";
        query += name + net::percent_encode(unit);
    }
    return query;
}

std::string realtime_terms_prompt(const std::vector<std::string>& terms) {
    std::string prompt;
    for (const auto& term : within(terms, PROMPT_LIMIT)) {
        if (!prompt.empty()) prompt += ", ";
        prompt += term;
    }
    return prompt;
}

}  // namespace norvale
