#pragma once
// SubRip (SRT) text from session segments: cue timings cleaned once, then the
// numbered cues with the segments' own texts or replacement texts by position.

#include <cstdint>
#include <string>
#include <vector>

#include "subtitles/sessions.h"

namespace norvale {

inline constexpr double MIN_CUE_SEC = 0.7;      // an overlapping cue is cut back no shorter
inline constexpr double DEFAULT_CUE_SEC = 2.0;  // length of a cue that ends before it starts

// Without blank cues, sorted by start (stable), texts trimmed, non-positive
// lengths replaced by DEFAULT_CUE_SEC and overlaps cut back to the next start,
// but never below MIN_CUE_SEC.
std::vector<Segment> normalize(const std::vector<Segment>& segments);

// HH:MM:SS,mmm (more hour digits from 100 h on); milliseconds rounded to the
// nearest whole (ties to even), negative as 0.
std::string format_srt_time(double milliseconds);

// The SRT text: U+FEFF, then one block per segment with LF line feeds. Every run
// of line breaks inside a text becomes one line feed, since an empty line ends
// a cue for every SRT reader.
std::string to_srt(const std::vector<Segment>& segments);
// The same with `texts[i]` as the text of cue i; throws std::invalid_argument
// unless there is one text per segment.
std::string to_srt(const std::vector<Segment>& segments, const std::vector<std::string>& texts);

// Leading and trailing Unicode white space removed (no-break and ideographic
// spaces included; zero-width characters are not white space).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace norvale
