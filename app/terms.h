#pragma once
// Glossary terms as a translation takes them: each term with the one rendering
// a caption language must use. Qt-free: the server reads them from requests and
// puts them into its provider's prompt too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvale {

struct TermRule {
    std::string term;
    std::string rendering;  // the term itself for a term kept as is
    bool operator==(const TermRule&) const = default;
};
using TermRules = std::vector<TermRule>;

// Bounds of the `glossary` member of a translation request: far above what the
// terms of one caption or one batch of subtitle lines need.
inline constexpr std::size_t MAX_RULES = 100;
inline constexpr std::size_t MAX_RULE_CHARS = 200;  // code points of a term or a rendering
inline constexpr std::size_t MAX_RULES_CHARS = 8000;

// Where `term` first occurs in `text` at or after byte `from`: ASCII letters
// match without regard to case, and a term that starts or ends with an ASCII
// letter or digit is not found glued to another one there ("Kim" is not in
// "Kimchi"); scripts without spaces (Korean, Japanese, ...) match anywhere.
std::optional<std::size_t> find_term(std::string_view term, std::string_view text,
                                     std::size_t from = 0);

// The rules whose term occurs in `text`, in their order.
TermRules rules_in_text(const TermRules& rules, std::string_view text);

// The wire form: [{"term": ..., "rendering": ...}, ...].
nlohmann::json rules_json(const TermRules& rules);

enum class RulesRead { ok, malformed, too_large };
// Reads the wire form within the bounds above; `out` is filled only on ok.
RulesRead read_rules(const nlohmann::json& value, TermRules& out);

}  // namespace norvale
