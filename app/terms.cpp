#include "app/terms.h"

#include "app/utf8.h"

namespace norvale {
namespace {

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_at(std::string_view term, std::string_view text, std::size_t at) {
    for (std::size_t i = 0; i < term.size(); ++i)
        if (lower(term[i]) != lower(text[at + i])) return false;
    return true;
}

}  // namespace

std::optional<std::size_t> find_term(std::string_view term, std::string_view text,
                                     std::size_t from) {
    if (term.empty() || term.size() > text.size()) return std::nullopt;
    const bool word_start = ascii_alnum(term.front());
    const bool word_end = ascii_alnum(term.back());
    for (std::size_t at = from; at + term.size() <= text.size(); ++at) {
        if (!same_at(term, text, at)) continue;
        if (word_start && at > 0 && ascii_alnum(text[at - 1])) continue;
        const std::size_t end = at + term.size();
        if (word_end && end < text.size() && ascii_alnum(text[end])) continue;
        return at;
    }
    return std::nullopt;
}

TermRules rules_in_text(const TermRules& rules, std::string_view text) {
    TermRules found;
    for (const auto& rule : rules)
        if (find_term(rule.term, text)) found.push_back(rule);
    return found;
}

nlohmann::json rules_json(const TermRules& rules) {
    auto out = nlohmann::json::array();
    for (const auto& r : rules) out.push_back({{"term", r.term}, {"rendering", r.rendering}});
    return out;
}

RulesRead read_rules(const nlohmann::json& value, TermRules& out) {
    if (!value.is_array()) return RulesRead::malformed;
    if (value.size() > MAX_RULES) return RulesRead::too_large;
    TermRules rules;
    std::size_t chars = 0;
    for (const auto& item : value) {
        if (!item.is_object()) return RulesRead::malformed;
        const auto term = item.find("term");
        const auto rendering = item.find("rendering");
        if (term == item.end() || !term->is_string() || rendering == item.end() ||
            !rendering->is_string())
            return RulesRead::malformed;
        TermRule rule{term->get<std::string>(), rendering->get<std::string>()};
        const std::size_t a = count_code_points(rule.term), b = count_code_points(rule.rendering);
        if (a > MAX_RULE_CHARS || b > MAX_RULE_CHARS) return RulesRead::too_large;
        if ((chars += a + b) > MAX_RULES_CHARS) return RulesRead::too_large;
        if (trim_space(rule.term).empty() || trim_space(rule.rendering).empty())
            return RulesRead::malformed;
        rules.push_back(std::move(rule));
    }
    out = std::move(rules);
    return RulesRead::ok;
}

}  // namespace norvale
