#pragma once
// The caption and spoken languages. Qt-free: the server's translation uses them too.

#include <array>
#include <string_view>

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

}  // namespace norvale
