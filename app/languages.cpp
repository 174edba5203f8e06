#include "app/languages.h"

#include <algorithm>

namespace norvale {

std::string_view language_name(std::string_view code) {
    for (const auto& l : LANGUAGES)
        if (l.code == code) return l.name;
    return code;
}

std::vector<std::string> extra_languages(const std::vector<std::string>& codes,
                                         std::string_view target) {
    std::vector<std::string> out;
    for (const auto& code : codes) {
        if (out.size() == MAX_EXTRA_LANGS) break;
        const bool known = std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                                       [&](const Language& l) { return l.code == code; });
        if (!known || code == target || std::find(out.begin(), out.end(), code) != out.end())
            continue;
        out.push_back(code);
    }
    return out;
}

}  // namespace norvale
