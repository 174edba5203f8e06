#pragma once
// UI texts in Korean and English, and the process-wide UI language.

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace norvale {

// A named value for a placeholder: a text, a whole number or a decimal number.
struct TextArg {
    using Value = std::variant<std::string, long long, double>;

    TextArg(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    TextArg(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    TextArg(std::string_view n, const std::string& v) : name(n), value(v) {}
    TextArg(std::string_view n, int v) : name(n), value(static_cast<long long>(v)) {}
    TextArg(std::string_view n, long v) : name(n), value(static_cast<long long>(v)) {}
    TextArg(std::string_view n, long long v) : name(n), value(v) {}
    TextArg(std::string_view n, double v) : name(n), value(v) {}

    std::string_view name;
    Value value;
};

// Sets the UI language: "en" for exactly "en", "ko" for anything else.
void set_lang(std::string_view lang);
std::string_view get_lang();

// The key's text in the current language (Korean when missing, else the key),
// with {name}, {name:02d} and {name:g} filled from `args`. Without args the text
// comes back unchanged, braces included.
std::string t(std::string_view key, std::initializer_list<TextArg> args = {});

struct TextPair {
    std::string_view ko;
    std::string_view en;
};

// The whole table, for checks and tools.
const std::map<std::string_view, TextPair>& text_table();

}  // namespace norvale
