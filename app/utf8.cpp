#include "app/utf8.h"

namespace norvale {
namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The code point that starts at text[i], and its length in bytes.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

}  // namespace

std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += !continuation(static_cast<unsigned char>(c));
    return n;
}

std::string_view trim_space_right(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t len = 0;
        if (!is_space(decode(text, start, len))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = 0;
        if (!is_space(decode(text, 0, len))) break;
        text.remove_prefix(len);
    }
    return trim_space_right(text);
}

}  // namespace norvale
