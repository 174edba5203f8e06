#include "subtitles/srt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "app/utf8.h"

namespace norvale {
namespace {

bool is_break(char c) {
    return c == '\n' || c == '\r';
}

// Appends the cue text: every run of line breaks (LF, CR LF or CR, with any
// blank lines between them) as one LF.
void append_cue_text(std::string& out, std::string_view text) {
    text = trim_space(text);  // so the first and the last line hold text
    bool first = true;
    size_t i = 0;
    while (i < text.size()) {
        size_t brk = i;
        while (brk < text.size() && !is_break(text[brk])) ++brk;
        const auto line = text.substr(i, brk - i);
        if (!trim_space(line).empty()) {
            if (!first) out += '\n';
            out.append(line);
            first = false;
        }
        i = brk + 1;
    }
}

void append_two(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

// HH:MM:SS then `separator` and mmm.
void append_time(std::string& out, double milliseconds, char separator) {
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
    out += separator;
    out += static_cast<char>('0' + millis / 100);
    append_two(out, millis % 100);
}

void append_srt_time(std::string& out, double milliseconds) {
    append_time(out, milliseconds, ',');
}

// WebVTT takes cue text as markup: "&", "<" and ">" as character references,
// which also keeps "-->" out of it.
void append_vtt_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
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

std::string vtt_blocks(const std::vector<Segment>& segments,
                       const std::vector<std::string>* texts) {
    std::string out = "WEBVTT\n";
    std::string cue;
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        out += '\n';
        char num[24];
        out.append(num, std::to_chars(num, num + sizeof num, i + 1).ptr);
        out += '\n';
        append_time(out, s.start * 1000.0, '.');
        out += " --> ";
        append_time(out, s.end * 1000.0, '.');
        out += '\n';
        cue.clear();
        append_cue_text(cue, texts ? (*texts)[i] : s.text);
        append_vtt_escaped(out, cue);
        out += '\n';
    }
    return out;
}

}  // namespace

std::vector<Segment> normalize(const std::vector<Segment>& segments) {
    struct Kept {
        const Segment* segment;
        std::string_view text;  // trimmed
    };
    std::vector<Kept> kept;
    kept.reserve(segments.size());
    for (const auto& s : segments)
        if (const auto text = trim_space(s.text); !text.empty()) kept.push_back({&s, text});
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

std::string format_vtt_time(double milliseconds) {
    std::string out;
    append_time(out, milliseconds, '.');
    return out;
}

std::string to_vtt(const std::vector<Segment>& segments) {
    return vtt_blocks(segments, nullptr);
}

std::string to_vtt(const std::vector<Segment>& segments, const std::vector<std::string>& texts) {
    if (texts.size() != segments.size())
        throw std::invalid_argument("to_vtt: one text per segment is needed");
    return vtt_blocks(segments, &texts);
}

std::string to_transcript(const std::vector<Segment>& segments) {
    std::string out, cue;
    for (const auto& s : segments) {
        cue.clear();
        append_cue_text(cue, s.text);
        std::replace(cue.begin(), cue.end(), '\n', ' ');
        if (cue.empty()) continue;
        out += cue;
        out += '\n';
    }
    return out;
}

}  // namespace norvale
