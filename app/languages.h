#pragma once
// The caption and spoken languages. Qt-free: the server's translation uses them too.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

struct Language {
    std::string_view code;
    std::string_view name;  // native name, NFC
};

// The order is the order of every language list in the program.
inline constexpr std::array<Language, 13> LANGUAGES{{
    {"ko", "한국어"},
    {"en", "English"},
    {"ja", "日本語"},
    {"zh", "中文"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"vi", "Tiếng Việt"},
    {"th", "ไทย"},
    {"tl", "Tagalog"},
    {"id", "Bahasa Indonesia"},
    {"pt", "Português"},
    {"ru", "Русский"},
}};

// Native name of a language code, or the code itself when it is not in LANGUAGES.
std::string_view language_name(std::string_view code);

// How many caption languages a run translates into beside the caption language.
inline constexpr std::size_t MAX_EXTRA_LANGS = 5;

// The extra caption languages worth a translator: codes of LANGUAGES, each
// once, never `target` itself (the overlay's language has its own), the first
// MAX_EXTRA_LANGS of them, in the given order.
std::vector<std::string> extra_languages(const std::vector<std::string>& codes,
                                         std::string_view target);

}  // namespace norvale
