#pragma once
// Subtitle text from session segments: cue timings cleaned once, then the
// numbered cues with the segments' own texts or replacement texts by position,
// as SubRip (SRT) or WebVTT; and the plain text of the captions.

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

// HH:MM:SS.mmm, rounded as format_srt_time.
std::string format_vtt_time(double milliseconds);

// WebVTT with the same cues as to_srt: the "WEBVTT" line, then each numbered
// cue after an empty line; cue text with "&", "<" and ">" as character
// references and line breaks as to_srt has them. No byte-order mark.
std::string to_vtt(const std::vector<Segment>& segments);
std::string to_vtt(const std::vector<Segment>& segments, const std::vector<std::string>& texts);

// The captions as plain text, one cue a line (a cue's own line breaks become
// blanks), each line ending in a line feed.
std::string to_transcript(const std::vector<Segment>& segments);

}  // namespace norvale
