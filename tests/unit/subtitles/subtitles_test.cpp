/*
 * Tests for subtitle building from cue text and times to files. Covered are millisecond timestamps
 * in SRT and WebVTT form, line wrapping with CJK and punctuation rules, cutting a timed text into
 * cues at sentence marks, cues from running frame counts, and fitting cues into at most
 * SUBTITLE_MAX_LINES lines with time split in proportion. Also covered are rendering SRT and
 * escaped WebVTT text and writing the file. The timed() helper makes synthetic per-character
 * timings, and a random test checks that no character is lost and the limits hold.
 */
#include "src/subtitles/subtitles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/unicode_text.h"
#include "src/platform/console.h"
#include "tests/support/temp_dir.h"

namespace velmora::subtitles {
namespace {

std::string utf8(std::u32string_view text) { return common::encode_utf8(text); }

std::u32string repeat(std::u32string_view piece, std::size_t times) {
  std::u32string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string> utf8_lines(const std::vector<std::u32string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(utf8(line));
  return out;
}

// Wrapping and cutting may drop or merge white space, so content is compared with all Python white
// space removed.
std::u32string without_whitespace(std::u32string_view text) {
  std::u32string out;
  for (const char32_t c : text) {
    if (!common::is_python_whitespace(c)) out.push_back(c);
  }
  return out;
}

// Character k of `text` that is spoken (not white space, not a mark in
// `unspoken`) runs from k * 0.5 to k * 0.5 + 0.4 seconds, as a recogniser
// times one character after another.
std::vector<TimedCharacter> timed(std::u32string_view text,
                                  std::u32string_view unspoken = U"，。！？；、：“”….,!?:;\"") {
  std::vector<TimedCharacter> characters;
  for (const char32_t c : text) {
    if (common::is_python_whitespace(c) || unspoken.find(c) != std::u32string_view::npos) continue;
    // The start comes from the count of characters already timed, so skipped marks and spaces take
    // no time. For 你好，世界。 the times are 你 0.0, 好 0.5, 世 1.0, 界 1.5 and the last end is 1.9.
    const double start = 0.5 * static_cast<double>(characters.size());
    characters.push_back(TimedCharacter{c, start, start + 0.4});
  }
  return characters;
}

TEST(SubtitleTimestamp, RoundsToMillisecondsInBothForms) {
  struct Case {
    double seconds;
    const char* srt;
    const char* webvtt;
  };
  // Times are rounded to whole milliseconds before they are split, so 59.9996 carries into the
  // minute. Hours widen past two digits, and negative or NaN times print as zero. SRT separates
  // milliseconds with a comma and WebVTT with a period.
  const Case cases[] = {
      {0.0, "00:00:00,000", "00:00:00.000"},
      {0.38, "00:00:00,380", "00:00:00.380"},
      {1.3, "00:00:01,300", "00:00:01.300"},
      {0.0004, "00:00:00,000", "00:00:00.000"},
      {0.0006, "00:00:00,001", "00:00:00.001"},
      {59.9996, "00:01:00,000", "00:01:00.000"},
      {3661.5, "01:01:01,500", "01:01:01.500"},
      {359999.999, "99:59:59,999", "99:59:59.999"},
      {360000.0, "100:00:00,000", "100:00:00.000"},
      {-2.5, "00:00:00,000", "00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00:00,000", "00:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(subtitle_timestamp(c.seconds, SubtitleFormat::srt), c.srt);
    EXPECT_EQ(subtitle_timestamp(c.seconds, SubtitleFormat::webvtt), c.webvtt);
  }
  // Absurd times still give a well-formed stamp, not an overflow.
  EXPECT_EQ(subtitle_timestamp(std::numeric_limits<double>::infinity(), SubtitleFormat::srt),
            "2500000000:00:00,000");
}

TEST(WrapSubtitleLines, BreaksAtSpacesPausesAndBetweenCjkCharacters) {
  const std::u32string han41 = repeat(U"字", 41);
  struct Case {
    std::u32string text;
    std::size_t line_chars;
    std::vector<std::string> lines;
  };
  // The wrapping rules prefer a break after a comma when the line is at least half full. In the
  // comma case a greedy fill could reach "then" at 41 of 42 characters, but the comma at 32 is
  // past half and wins.
  const Case cases[] = {
      {U"", 42, {}},
      {U" \t\n ", 42, {}},
      {U"short text", 42, {"short text"}},
      // Line breaks inside a text would end an SRT cue early.
      {U"  one\n\ntwo\t three \u3000", 42, {"one two three"}},
      {U"The quick brown fox jumps over the lazy dog and keeps running.",
       42,
       {"The quick brown fox jumps over the lazy", "dog and keeps running."}},
      // After a comma when the line stays at least half full.
      {U"Well, this sentence has a comma, and then it goes on for a while.",
       42,
       {"Well, this sentence has a comma,", "and then it goes on for a while."}},
      {repeat(U"字", 50), 42, {utf8(repeat(U"字", 42)), utf8(repeat(U"字", 8))}},
      // A mark never starts a line: the character before it moves down.
      {repeat(U"字", 42) + U"。", 42, {utf8(han41), "字。"}},
      {han41 + U"。好", 42, {utf8(han41 + U"。"), "好"}},
      // An opening mark never ends a line.
      {han41 + U"「好」", 42, {utf8(han41), "「好」"}},
      // Chinese with a comma: cut after it.
      {repeat(U"你", 30) + U"，" + repeat(U"好", 20) + U"。",
       42,
       {utf8(repeat(U"你", 30) + U"，"), utf8(repeat(U"好", 20) + U"。")}},
      // Latin words inside CJK text stay whole.
      {repeat(U"字", 38) + U"Velmora" + U"字", 42, {utf8(repeat(U"字", 38)), "Velmora字"}},
      // No break opportunity: a hard cut after exactly line_chars code points.
      {repeat(U"a", 50), 42, {utf8(repeat(U"a", 42)), utf8(repeat(U"a", 8))}},
      // ... that keeps an accent with its letter.
      {repeat(U"a", 41) + U"e\u0301bb", 42, {utf8(repeat(U"a", 41)), "e\u0301bb"}},
      // Characters outside the BMP count once (four UTF-8 bytes each).
      {repeat(U"\U00020000", 45),
       42,
       {utf8(repeat(U"\U00020000", 42)), utf8(repeat(U"\U00020000", 3))}},
      {U"ab cd ef", 5, {"ab cd", "ef"}},
      {U"a\u00E9\u4E2D", 0, {"a", "\u00E9", "\u4E2D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    const auto lines = wrap_subtitle_lines(c.text, c.line_chars);
    EXPECT_EQ(utf8_lines(lines), c.lines);
    std::u32string joined;
    for (const auto& line : lines) {
      // A line_chars of 0 acts as 1, which is why the last case puts one code point on each line.
      EXPECT_LE(line.size(), std::max<std::size_t>(c.line_chars, 1));
      EXPECT_TRUE(common::is_valid_utf8(utf8(line)));
      joined += line;
    }
    // Wrapping drops white space only.
    EXPECT_EQ(without_whitespace(joined), without_whitespace(c.text));
  }
}

// Texts drawn from the characters the rules treat specially (spaces of every
// kind, marks, CJK, accents, characters outside the BMP) and plain letters.
std::u32string random_text(std::mt19937& rng) {
  // The pool includes a combining accent, a zero-width joiner, an emoji, BMP and non-BMP CJK,
  // Hangul and several kinds of space.
  static constexpr char32_t PIECES[] = {
      U'a',      U'Z',      U' ',      U'\n',     U'\t',     U'\u3000',     U'\u00A0',
      U'.',      U'!',      U',',      U'"',      U'(',      U')',          U'\u3002',
      U'\uFF0C', U'\u3001', U'\u201C', U'\u201D', U'\u300C', U'\u300D',     U'\u2026',
      U'\u4E2D', U'\u6587', U'\u3042', U'\u0301', U'\u200D', U'\U0001F600', U'\U00020000',
      U'\uAC00', U'3',      U'\u00E9', U';'};
  // Lengths run from 0 to 200 code points, so empty texts are drawn too.
  std::uniform_int_distribution<int> length(0, 200);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(PIECES) - 1);
  std::u32string text;
  for (int i = length(rng); i > 0; --i) text.push_back(PIECES[pick(rng)]);
  return text;
}

TEST(Subtitles, RandomTextsLoseNoCharacterAndKeepTheLimits) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 2000; ++round) {
    const std::u32string text = random_text(rng);
    SCOPED_TRACE(utf8(text));
    std::u32string wrapped;
    for (const auto& line : wrap_subtitle_lines(text)) {
      ASSERT_FALSE(line.empty());
      ASSERT_LE(line.size(), SUBTITLE_LINE_CHARS);
      wrapped += line;
    }
    ASSERT_EQ(without_whitespace(wrapped), without_whitespace(text));

    const auto characters = timed(text);
    std::u32string cut;
    double previous_start = 0.0;
    // Cue starts must never go backwards, and no cue may end before it starts.
    for (const SubtitleCue& cue : cut_timed_text(text, characters, 0.0, 1.0)) {
      ASSERT_GE(cue.start_seconds, previous_start);
      ASSERT_GE(cue.end_seconds, cue.start_seconds);
      previous_start = cue.start_seconds;
      cut += cue.text;
    }
    ASSERT_EQ(without_whitespace(cut), without_whitespace(text));
    // Even a 200-character text in one cue is laid out in no more than SUBTITLE_MAX_LINES lines
    // per cue.
    for (const CueLines& cue : lay_out_cues({{0.0, 5.0, text}})) {
      ASSERT_LE(cue.lines.size(), SUBTITLE_MAX_LINES);
    }
  }
}

TEST(CutTimedText, CutsAtSentenceMarksWithTimesFromTheCharacters) {
  struct Case {
    std::u32string text;
    std::vector<SubtitleCue> cues;
  };
  // A cue runs from its first timed character's start to its last one's end. Traced: 今天天气很好 are
  // characters 4 to 9, so 2.0 to 4.9. In "Hi there." the last timed letter is index 6, ending at
  // 3.4. For 60 字 plus 。 the first cue holds 42 characters, ending at 41 × 0.5 + 0.4 = 20.9.
  const Case cases[] = {
      {U"你好，世界。今天天气很好。", {{0.0, 1.9, U"你好，世界。"}, {2.0, 4.9, U"今天天气很好。"}}},
      {U"你好！世界？好；", {{0.0, 0.9, U"你好！"}, {1.0, 1.9, U"世界？"}, {2.0, 2.4, U"好；"}}},
      {U"Hi there. How are you? Fine!",
       {{0.0, 3.4, U"Hi there."}, {3.5, 7.9, U"How are you?"}, {8.0, 9.9, U"Fine!"}}},
      // An ASCII mark inside a number or word is no sentence end.
      {U"Pi is 3.14 today.", {{0.0, 5.9, U"Pi is 3.14 today."}}},
      // Closing quotes stay with their sentence.
      {U"他说：“走吧。”然后走了。", {{0.0, 1.9, U"他说：“走吧。”"}, {2.0, 3.9, U"然后走了。"}}},
      {U"等等……好的。", {{0.0, 0.9, U"等等……"}, {1.0, 1.9, U"好的。"}}},
      // A sentence longer than a cue is cut where a line would break.
      {repeat(U"字", 60) + U"。",
       {{0.0, 20.9, repeat(U"字", 42)}, {21.0, 29.9, repeat(U"字", 17) + U"字。"}}},
      {repeat(U"你", 30) + U"，" + repeat(U"好", 20) + U"。",
       {{0.0, 14.9, repeat(U"你", 30) + U"，"}, {15.0, 24.9, repeat(U"好", 20) + U"。"}}},
      {U"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    // The last two arguments give the span used when nothing in the text is timed, as the next
    // test shows with 0.5 and 7.5.
    const auto cues = cut_timed_text(c.text, timed(c.text), 0.0, 99.0);
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(utf8(cues[i].text), utf8(c.cues[i].text));
      EXPECT_DOUBLE_EQ(cues[i].start_seconds, c.cues[i].start_seconds);
      EXPECT_DOUBLE_EQ(cues[i].end_seconds, c.cues[i].end_seconds);
    }
  }
}

TEST(CutTimedText, PiecesWithoutTimesJoinANeighbour) {
  const std::u32string text = U"你好。世界。再见。";
  struct Case {
    const char* name;
    std::vector<TimedCharacter> characters;
    std::vector<SubtitleCue> cues;
  };
  // An untimed sentence at the end joins the cue before it, and one at the start joins the cue
  // after it. With no timed character at all, the whole text becomes one cue over the given 0.5 to
  // 7.5.
  const Case cases[] = {
      // The recogniser dropped the timings of the last sentence.
      {"last untimed",
       {{U'你', 1.0, 1.2}, {U'好', 1.2, 1.4}, {U'世', 2.0, 2.2}, {U'界', 2.2, 2.4}},
       {{1.0, 1.4, U"你好。"}, {2.0, 2.4, U"世界。再见。"}}},
      {"first untimed",
       {{U'世', 2.0, 2.2}, {U'界', 2.2, 2.4}, {U'再', 3.0, 3.2}, {U'见', 3.2, 3.4}},
       {{2.0, 2.4, U"你好。世界。"}, {3.0, 3.4, U"再见。"}}},
      {"none timed", {}, {{0.5, 7.5, U"你好。世界。再见。"}}},
      // A character that is not in the text matches nothing after it.
      {"foreign character", {{U'X', 0.0, 1.0}}, {{0.5, 7.5, U"你好。世界。再见。"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = cut_timed_text(text, c.characters, 0.5, 7.5);
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(utf8(cues[i].text), utf8(c.cues[i].text));
      EXPECT_DOUBLE_EQ(cues[i].start_seconds, c.cues[i].start_seconds);
      EXPECT_DOUBLE_EQ(cues[i].end_seconds, c.cues[i].end_seconds);
    }
  }
}

TEST(ConsecutiveCues, FollowTheRunningFrameCount) {
  // Times are cumulative frame counts divided by the rate: 24000 gives 1.0, adding 12000 gives
  // 1.5, and adding 36001 gives 72001/24000, compared exactly.
  const auto cues = consecutive_cues({U"一", U"二", U"三"}, {24000, 12000, 36001}, 24000);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].start_seconds, 0.0);
  EXPECT_EQ(cues[0].end_seconds, 1.0);
  EXPECT_EQ(cues[1].start_seconds, 1.0);
  EXPECT_EQ(cues[1].end_seconds, 1.5);
  EXPECT_EQ(cues[2].start_seconds, 1.5);
  EXPECT_EQ(cues[2].end_seconds, 72001.0 / 24000.0);
  EXPECT_EQ(utf8(cues[2].text), "三");
  EXPECT_TRUE(consecutive_cues({}, {}, 16000).empty());

  // A zero or negative rate and counts that do not match the texts in number all throw ValueError.
  EXPECT_THROW(consecutive_cues({U"a"}, {10}, 0), common::ValueError);
  EXPECT_THROW(consecutive_cues({U"a"}, {10}, -8000), common::ValueError);
  EXPECT_THROW(consecutive_cues({U"a", U"b"}, {10}, 8000), common::ValueError);
}

TEST(LayOutCues, SplitsCuesOfMoreThanTwoLinesInProportion) {
  // The 100 字 cue wraps into 42, 42 and 16 characters. The first two lines stay together, and the
  // split time is 84/100 of 10 seconds, which is 8.4.
  const std::vector<SubtitleCue> cues = {
      {0.0, 10.0, repeat(U"字", 100)},
      {10.0, 12.0, U" \n "},
      {12.0, 11.0, U"backwards"},
  };
  const auto laid_out = lay_out_cues(cues);
  ASSERT_EQ(laid_out.size(), 3u);
  EXPECT_EQ(utf8_lines(laid_out[0].lines),
            (std::vector<std::string>{utf8(repeat(U"字", 42)), utf8(repeat(U"字", 42))}));
  EXPECT_DOUBLE_EQ(laid_out[0].start_seconds, 0.0);
  EXPECT_DOUBLE_EQ(laid_out[0].end_seconds, 8.4);
  EXPECT_EQ(utf8_lines(laid_out[1].lines), (std::vector<std::string>{utf8(repeat(U"字", 16))}));
  EXPECT_DOUBLE_EQ(laid_out[1].start_seconds, 8.4);
  // The remainder ends exactly at the original cue's end.
  EXPECT_EQ(laid_out[1].end_seconds, 10.0);
  // The blank cue is left out; an end before the start is the start.
  EXPECT_EQ(utf8_lines(laid_out[2].lines), (std::vector<std::string>{"backwards"}));
  EXPECT_EQ(laid_out[2].start_seconds, 12.0);
  EXPECT_EQ(laid_out[2].end_seconds, 12.0);
}

TEST(SubtitleText, WritesSubRipAndWebVtt) {
  const std::vector<SubtitleCue> cues = {
      {0.38, 1.3, U"你好，世界。"},
      {1.58, 2.98, U"Fish & chips <now> --> later, with a line that needs wrapping here."},
  };
  struct Case {
    SubtitleFormat format;
    std::string_view newline;
    std::string text;
  };
  // SRT numbers cues from 1 and leaves a blank line between them. WebVTT opens with its header,
  // has no numbers, and escapes &, < and >, including those in "-->". The newline argument is used
  // for every line break, including the one after the last line.
  const Case cases[] = {
      {SubtitleFormat::srt, "\n",
       "1\n00:00:00,380 --> 00:00:01,300\n你好，世界。\n\n"
       "2\n00:00:01,580 --> 00:00:02,980\nFish & chips <now> --> later,\n"
       "with a line that needs wrapping here.\n"},
      {SubtitleFormat::webvtt, "\n",
       "WEBVTT\n\n00:00:00.380 --> 00:00:01.300\n你好，世界。\n\n"
       "00:00:01.580 --> 00:00:02.980\nFish &amp; chips &lt;now&gt; --&gt; later,\n"
       "with a line that needs wrapping here.\n"},
      {SubtitleFormat::srt, "\r\n",
       "1\r\n00:00:00,380 --> 00:00:01,300\r\n你好，世界。\r\n\r\n"
       "2\r\n00:00:01,580 --> 00:00:02,980\r\nFish & chips <now> --> later,\r\n"
       "with a line that needs wrapping here.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(subtitle_text(cues, c.format, c.newline), c.text);
  }
  // With no cues, SRT output is empty, while WebVTT still has its header line.
  EXPECT_EQ(subtitle_text({}, SubtitleFormat::srt), "");
  EXPECT_EQ(subtitle_text({}, SubtitleFormat::webvtt), "WEBVTT\n");
}

TEST(WriteSubtitles, CreatesTheFolderChainAndReplacesAFileWhole) {
  const testing::TempDir dir;
  // Neither a nor b exists yet, so writing must create both folders.
  const auto path = dir / "a" / "b" / "out.srt";
  const std::vector<SubtitleCue> cues = {{0.0, 1.0, U"一"}};
  write_subtitles(path, cues, SubtitleFormat::srt);
  const std::string expected =
      subtitle_text(cues, SubtitleFormat::srt, platform::platform_newline());
  EXPECT_EQ(common::read_file_bytes(path), expected);

  common::write_file_atomically(path, std::string(10000, 'x'));
  write_subtitles(path, cues, SubtitleFormat::srt);
  EXPECT_EQ(common::read_file_bytes(path), expected);
  // After the larger file is replaced, the folder holds only out.srt, so no temporary file is left
  // behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(path.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A file where a folder should be.
  const auto blocked = dir.write("file", "x") / "out.vtt";
  // The parent path runs through a regular file, so creating the folder fails with OSError.
  EXPECT_THROW(write_subtitles(blocked, cues, SubtitleFormat::webvtt), common::OSError);
}

}  // namespace
}  // namespace velmora::subtitles
