#include "subtitles/srt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace norvale {
namespace {

// Unicode's White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The code point that starts at text[i] and its length in bytes (U+FFFD for a cut-off one).
char32_t decode(std::string_view text, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (continuation(b)) {  // a stray continuation byte is no character of its own
        len = 1;
        return 0xFFFD;
    }
    len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) {
        len = 1;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

bool is_break(char c) {
    return c == '\n' || c == '\r';
}

// White space that stays on its line (not a line feed or carriage return).
size_t skip_inline_space(std::string_view text, size_t i) {
    while (i < text.size() && !is_break(text[i])) {
        size_t len = 0;
        if (!is_space(decode(text, i, len))) break;
        i += len;
    }
    return i;
}

// Appends the cue text: every run of line breaks (LF, CR LF or CR, with any
// blank lines between them) as one LF.
void append_cue_text(std::string& out, std::string_view text) {
    text = trim_unicode_space(text);
    size_t i = 0;
    while (i < text.size()) {
        size_t brk = i;
        while (brk < text.size() && !is_break(text[brk])) ++brk;
        if (brk == text.size()) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, brk - i));
        out += '\n';
        size_t next = brk;
        for (size_t k = brk; k < text.size() && is_break(text[k]);) {
            next = k + 1;
            k = skip_inline_space(text, next);
        }
        i = next;
    }
}

void append_two(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

void append_srt_time(std::string& out, double milliseconds) {
    // Capped far beyond any recording so the conversion stays defined.
    double ms = std::nearbyint(milliseconds);  // default rounding: ties to even
    if (!(ms > 0.0)) ms = 0.0;
    ms = std::min(ms, 1e15);
    auto total = static_cast<std::uint64_t>(ms);
    const auto millis = static_cast<unsigned>(total % 1000);
    total /= 1000;
    const auto seconds = static_cast<unsigned>(total % 60);
    total /= 60;
    const auto minutes = static_cast<unsigned>(total % 60);
    const auto hours = total / 60;
    if (hours < 100) {
        append_two(out, static_cast<unsigned>(hours));
    } else {
        out += std::to_string(hours);
    }
    out += ':';
    append_two(out, minutes);
    out += ':';
    append_two(out, seconds);
    out += ',';
    out += static_cast<char>('0' + millis / 100);
    append_two(out, millis % 100);
}

std::string srt_blocks(const std::vector<Segment>& segments,
                       const std::vector<std::string>* texts) {
    std::string out = "\xEF\xBB\xBF";
    size_t bytes = 0;
    for (size_t i = 0; i < segments.size(); ++i)
        bytes += 48 + (texts ? (*texts)[i].size() : segments[i].text.size());
    out.reserve(out.size() + bytes);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        if (i > 0) out += '\n';
        char num[24];
        out.append(num, std::to_chars(num, num + sizeof num, i + 1).ptr);
        out += '\n';
        append_srt_time(out, s.start * 1000.0);
        out += " --> ";
        append_srt_time(out, s.end * 1000.0);
        out += '\n';
        append_cue_text(out, texts ? (*texts)[i] : s.text);
        out += '\n';
    }
    return out;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        size_t len = 0;
        if (!is_space(decode(text, 0, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
        size_t len = 0;
        if (!is_space(decode(text, start, len)) || start + len != text.size()) break;
        text.remove_suffix(len);
    }
    return text;
}

std::vector<Segment> normalize(const std::vector<Segment>& segments) {
    struct Kept {
        const Segment* segment;
        std::string_view text;  // trimmed
    };
    std::vector<Kept> kept;
    kept.reserve(segments.size());
    for (const auto& s : segments)
        if (const auto text = trim_unicode_space(s.text); !text.empty()) kept.push_back({&s, text});
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return a.segment->start < b.segment->start;
    });

    std::vector<Segment> out;
    out.reserve(kept.size());
    for (const auto& [s, text] : kept)
        out.push_back(
            {s->start, s->end > s->start ? s->end : s->start + DEFAULT_CUE_SEC, std::string(text)});
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        const double next_start = out[i + 1].start;
        if (out[i].end > next_start) out[i].end = std::max(out[i].start + MIN_CUE_SEC, next_start);
    }
    return out;
}

std::string format_srt_time(double milliseconds) {
    std::string out;
    append_srt_time(out, milliseconds);
    return out;
}

std::string to_srt(const std::vector<Segment>& segments) {
    return srt_blocks(segments, nullptr);
}

std::string to_srt(const std::vector<Segment>& segments, const std::vector<std::string>& texts) {
    if (texts.size() != segments.size())
        throw std::invalid_argument("to_srt: one text per segment is needed");
    return srt_blocks(segments, &texts);
}

}  // namespace norvale
