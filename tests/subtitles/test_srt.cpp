#include <gtest/gtest.h>

#include <cmath>

#include "subtitles/srt.h"

using namespace norvale;

namespace {

const std::string BOM = "\xEF\xBB\xBF";

struct NormalizeCase {
    const char* name;
    std::vector<Segment> in;
    std::vector<Segment> out;
};

TEST(Normalize, Cases) {
    const NormalizeCase cases[] = {
        {"overlap cut to the next start",
         {{1.0, 3.5, "a"}, {3.0, 5.0, "b"}},
         {{1.0, 3.0, "a"}, {3.0, 5.0, "b"}}},
        {"zero length gets the default", {{2.0, 2.0, "a"}}, {{2.0, 4.0, "a"}}},
        {"end before start gets the default, then is cut back",
         {{4.0, 3.0, "a"}, {5.0, 6.0, "b"}},
         {{4.0, 5.0, "a"}, {5.0, 6.0, "b"}}},
        {"equal starts keep their order, cut no shorter than 0.7 s",
         {{5.0, 6.0, "first"}, {5.0, 7.0, "second"}},
         {{5.0, 5.7, "first"}, {5.0, 7.0, "second"}}},
        {"a short overlapping cue is lengthened",
         {{0.0, 0.5, "a"}, {0.3, 1.0, "b"}},
         {{0.0, 0.7, "a"}, {0.3, 1.0, "b"}}},
        {"blank cues vanish, texts are trimmed, starts sorted",
         {{9.0, 10.0, "  late "},
          {1.0, 2.0, "   "},
          {0.0, 1.0, "\u00A0early\u3000"},
          {3.0, 4.0, "\t\n"}},
         {{0.0, 1.0, "early"}, {9.0, 10.0, "late"}}},
        {"zero-width characters are not white space",
         {{0.0, 1.0, "\u200B"}},
         {{0.0, 1.0, "\u200B"}}},
        {"touching cues stay as they are",
         {{1.0, 3.0, "a"}, {3.0, 5.0, "b"}},
         {{1.0, 3.0, "a"}, {3.0, 5.0, "b"}}},
    };
    for (const auto& c : cases) {
        const auto before = c.in;
        EXPECT_EQ(normalize(c.in), c.out) << c.name;
        EXPECT_EQ(c.in, before) << c.name;  // the input is not changed
    }
}

TEST(FormatSrtTime, Stamps) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00,000"},     {(3600 + 60 + 1.5) * 1000, "01:01:01,500"},
        {62.5, "00:00:00,062"},    {187.5, "00:00:00,188"},
        {-200.0, "00:00:00,000"},  {100.0 * 3600 * 1000, "100:00:00,000"},
        {59999.6, "00:01:00,000"}, {std::nan(""), "00:00:00,000"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(format_srt_time(ms), text) << ms;
}

TEST(ToSrt, TwoCuesExactly) {
    EXPECT_EQ(to_srt({{1.0, 3.0, "A"}, {3.0, 5.0, "B"}}),
              BOM + "1\n00:00:01,000 --> 00:00:03,000\nA\n\n2\n00:00:03,000 --> 00:00:05,000\nB\n");
    EXPECT_EQ(to_srt({}), BOM);
}

TEST(ToSrt, LineBreaksInsideACue) {
    const std::pair<const char*, const char*> cases[] = {
        {"one\ntwo", "one\ntwo"},
        {"one\n\ntwo", "one\ntwo"},
        {"one\n\n\ntwo", "one\ntwo"},  // three in a row would leave an empty line
        {"one\n\n\n\n\ntwo\n\nthree", "one\ntwo\nthree"},
        {"one\r\n\r\ntwo", "one\ntwo"},
        {"one\n  \n\t\n two", "one\n two"},  // blank lines end a cue too
        {"\n\n  padded  \n\n", "padded"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(to_srt({{0.0, 1.0, text}}),
                  BOM + "1\n00:00:00,000 --> 00:00:01,000\n" + shown + "\n")
            << text;
}

TEST(ToSrt, ReplacementTextsKeepTimingAndNumbering) {
    const std::vector<Segment> segs{{1.0, 2.0, "eins"}, {2.5, 4.0, "zwei"}, {4.0, 5.0, "drei"}};
    EXPECT_EQ(to_srt(segs, {" one ", "", "three"}),
              BOM +
                  "1\n00:00:01,000 --> 00:00:02,000\none\n\n"
                  "2\n00:00:02,500 --> 00:00:04,000\n\n\n"
                  "3\n00:00:04,000 --> 00:00:05,000\nthree\n");
    EXPECT_THROW(to_srt(segs, {"one"}), std::invalid_argument);
}

TEST(ToSrt, NumbersOnlyTheCuesNormalizeKeeps) {
    const auto srt = to_srt(normalize({{0.0, 1.0, "a"}, {1.0, 2.0, "   "}, {2.0, 3.0, " c "}}));
    EXPECT_EQ(srt, BOM +
                       "1\n00:00:00,000 --> 00:00:01,000\na\n\n2\n00:00:02,000 --> "
                       "00:00:03,000\nc\n");
}

TEST(ToVtt, SameCuesWithWebVttsHeaderStampsAndEscapes) {
    EXPECT_EQ(to_vtt({{1.0, 3.0, "A"}, {3.0, 3725.5, "B"}}),
              "WEBVTT\n\n1\n00:00:01.000 --> 00:00:03.000\nA\n\n"
              "2\n00:00:03.000 --> 01:02:05.500\nB\n");
    EXPECT_EQ(to_vtt({}), "WEBVTT\n");
    EXPECT_EQ(format_vtt_time(187.5), "00:00:00.188");
    EXPECT_EQ(format_vtt_time(-5.0), "00:00:00.000");
    EXPECT_EQ(format_vtt_time(100.0 * 3600 * 1000), "100:00:00.000");

    const std::pair<const char*, const char*> texts[] = {
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"<b>not bold</b>", "&lt;b&gt;not bold&lt;/b&gt;"},
        {"a --> b", "a --&gt; b"},  // a cue line never holds the timing arrow
        {"&amp; stays text", "&amp;amp; stays text"},
        {"one\n\n\ntwo", "one\ntwo"},  // an empty line would end the cue
        {"  안녕하세요  ", "안녕하세요"},
    };
    for (const auto& [text, shown] : texts)
        EXPECT_EQ(to_vtt({{0.0, 1.0, text}}),
                  std::string("WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n") + shown + "\n")
            << text;
}

TEST(ToVtt, ReplacementTextsKeepTimingAndNumbering) {
    const std::vector<Segment> segs{{1.0, 2.0, "eins"}, {2.5, 4.0, "zwei"}};
    EXPECT_EQ(to_vtt(segs, {"one & only", ""}),
              "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\none &amp; only\n\n"
              "2\n00:00:02.500 --> 00:00:04.000\n\n");
    EXPECT_THROW(to_vtt(segs, {"one"}), std::invalid_argument);
}

TEST(ToTranscript, OneCueALineAsWritten) {
    EXPECT_EQ(to_transcript({{0.0, 1.0, " First line. "},
                             {1.0, 2.0, "Second\n\nwith a break & <angle>"},
                             {2.0, 3.0, "   "}}),
              "First line.\nSecond with a break & <angle>\n");
    EXPECT_EQ(to_transcript({}), "");
}

}  // namespace
