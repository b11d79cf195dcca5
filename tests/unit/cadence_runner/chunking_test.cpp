/*
 * Checks the rules that split synthesis text into chunks: the prompt prefix, the search for a
 * natural cut point, cutting one chunk down to a maximum length, re-joining chunks that end in an
 * ideographic comma, and merging short chunks. Table tests pin worked cases for each function and
 * the exact error text for bad limits. A reference model in the nested namespace restates the
 * rules with plain copies. Seeded random inputs check the real functions against that model and
 * against invariants: no empty or unstripped chunk, at most 62 characters at the default maximum,
 * and the same non-whitespace text in the same order.
 */
#include "src/cadence_runner/chunking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"

namespace velmora::cadence_runner {
namespace {

using Chunks = std::vector<std::u32string>;
using common::ValueError;

// The largest int64 value, used as a maximum or minimum so the tests can show that the limit
// arithmetic does not overflow: nothing is cut and every mark is searched.
constexpr std::int64_t HUGE_LIMIT = std::numeric_limits<std::int64_t>::max();

std::u32string rep(char32_t c, std::size_t count) { return std::u32string(count, c); }

// The reference merge uses only the prompt's length, to derive the default minimum, so repeated
// filler text is enough.
std::u32string prompt_of(std::size_t length) { return rep(U'p', length); }

// UTF-8 copies, so that GoogleTest prints readable text on failure.
std::vector<std::string> utf8(const Chunks& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) out.push_back(common::encode_utf8(chunk));
  return out;
}

// Renders chunks as one list of quoted strings for SCOPED_TRACE, so a failing random case shows
// its whole input.
std::string describe(const Chunks& chunks) {
  std::string out = "[";
  for (const auto& chunk : chunks) out += "\"" + common::encode_utf8(chunk) + "\" ";
  return out + "]";
}

// Runs call and requires a ValueError with exactly this message. A normal return records a
// failure, and an exception of any other type escapes to GoogleTest, which fails the test.
template <typename Call>
void expect_value_error(Call call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(PromptTextForCosyvoice3, PrefixesOnlyTextsWithoutTheMarker) {
  struct Case {
    std::u32string prompt;
    std::u32string expected;
  };
  // The prefix is added unless the marker appears somewhere in the prompt, whether at the start,
  // middle or end. An empty prompt gets the bare prefix, and a marker missing its last character
  // does not count.
  const Case cases[] = {
      {U"", std::u32string(PROMPT_PREFIX)},
      {U"希望你以后能够做的比我还好呦。",
       std::u32string(PROMPT_PREFIX) + U"希望你以后能够做的比我还好呦。"},
      {U"Say it.<|endofprompt|>", U"Say it.<|endofprompt|>"},
      {U"<|endofprompt|>rest", U"<|endofprompt|>rest"},
      {U"mid <|endofprompt|> dle", U"mid <|endofprompt|> dle"},
      {U"almost <|endofprompt|", std::u32string(PROMPT_PREFIX) + U"almost <|endofprompt|"},
  };
  // Pins the prefix length, so any change to the constant shows up here.
  EXPECT_EQ(PROMPT_PREFIX.size(), 43u);
  for (const Case& c : cases) {
    SCOPED_TRACE(common::encode_utf8(c.prompt));
    EXPECT_EQ(common::encode_utf8(prompt_text_for_cosyvoice3(c.prompt)),
              common::encode_utf8(c.expected));
  }
}

TEST(NaturalSplitIndex, FindsTheRightmostMarkWithinTheWindow) {
  struct Case {
    const char* what;
    std::u32string chunk;
    std::int64_t max_chars;
    std::u32string_view punctuation;
    std::int64_t expected;
  };
  // The window holds max_chars + 1 characters (indices 0 to max_chars), and the rightmost mark in
  // it wins: marks at 5 and 40 in an 80-character chunk give 40. When the first … of an ellipsis
  // pair lies in the window, the index of the second … is reported, even at 61, outside a 60
  // window, so a cut there keeps the pair whole.
  const Case cases[] = {
      {"no mark", rep(U'a', 80), 60, STRONG_PUNCTUATION, -1},
      {"mark just past the window", rep(U'a', 61) + U"。", 60, STRONG_PUNCTUATION, -1},
      {"mark at max_chars", rep(U'a', 60) + U"。b", 60, STRONG_PUNCTUATION, 60},
      {"rightmost of several marks", rep(U'a', 5) + U"。" + rep(U'b', 34) + U"!" + rep(U'c', 40),
       60, STRONG_PUNCTUATION, 40},
      {"rightmost even if a later mark lies past the window",
       rep(U'a', 10) + U"？" + rep(U'b', 60) + U"？", 60, STRONG_PUNCTUATION, 10},
      {"mark at index 0", U"；" + rep(U'a', 70), 60, STRONG_PUNCTUATION, 0},
      {"weak set ignores strong marks", rep(U'a', 10) + U"，" + rep(U'b', 10) + U"。", 60,
       WEAK_PUNCTUATION, 10},
      {"full stop and ideographic comma are no marks", rep(U'a', 20) + U".、" + rep(U'b', 50), 60,
       STRONG_PUNCTUATION, -1},
      {"ellipsis pair starting at max_chars", rep(U'a', 60) + U"……" + rep(U'b', 5), 60,
       STRONG_PUNCTUATION, 61},
      {"ellipsis pair ending at max_chars", rep(U'a', 59) + U"……" + rep(U'b', 5), 60,
       STRONG_PUNCTUATION, 60},
      {"pair inside the window", rep(U'a', 40) + U"……" + rep(U'b', 30), 60, STRONG_PUNCTUATION, 41},
      {"ellipsis at the very end", rep(U'a', 60) + U"…", 60, STRONG_PUNCTUATION, 60},
      {"chunk shorter than the window", U"ab!cd", 60, STRONG_PUNCTUATION, 2},
      {"empty chunk", U"", 60, STRONG_PUNCTUATION, -1},
      {"huge maximum searches everything", rep(U'a', 500) + U"?" + rep(U'b', 3), HUGE_LIMIT,
       STRONG_PUNCTUATION, 500},
      {"maximum of 1", U"a!b!", 1, STRONG_PUNCTUATION, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(natural_split_index(c.chunk, c.max_chars, c.punctuation), c.expected);
  }
}

TEST(NaturalSplitIndex, RejectsBadArguments) {
  // Limits are checked before any search, so even a chunk with marks throws for a maximum below 1
  // or for an empty mark set.
  expect_value_error([] { natural_split_index(U"a!b", 0, STRONG_PUNCTUATION); },
                     "max_chars must be at least 1, got 0");
  expect_value_error([] { natural_split_index(U"a!b", -3, STRONG_PUNCTUATION); },
                     "max_chars must be at least 1, got -3");
  expect_value_error([] { natural_split_index(U"a!b", 60, U""); },
                     "punctuation must hold at least one mark");
}

TEST(SplitSynthesisChunkByLength, CutsAtNaturalMarksOrTheHardLimit) {
  struct Case {
    const char* what;
    std::u32string chunk;
    std::int64_t max_chars;
    Chunks expected;
  };
  // With max_chars 60 the threshold is 30. A strong mark at 30 or later is cut after; failing
  // that, a weak mark at 30 or later; failing that, a hard cut leaves exactly 60 characters.
  // Worked: 35 a's, 。 and 70 b's give 36 characters, then 60 and 10 b's. For max 20 the threshold
  // is max(12, 10) = 12, so a mark at 12 is accepted and one at 11 falls back to a hard cut. For
  // max 10 no index reaches 12, so only hard cuts happen.
  const Case cases[] = {
      {"strong cut below threshold, weak cut accepted",
       rep(U'a', 20) + U"。" + rep(U'b', 24) + U"，" + rep(U'c', 54),
       60,
       {rep(U'a', 20) + U"。" + rep(U'b', 24) + U"，", rep(U'c', 54)}},
      {"strong cut then hard cut",
       rep(U'a', 35) + U"。" + rep(U'b', 70),
       60,
       {rep(U'a', 35) + U"。", rep(U'b', 60), rep(U'b', 10)}},
      {"second ellipsis at index 60 stays in a 61-character piece",
       rep(U'a', 59) + U"……" + rep(U'b', 20),
       60,
       {rep(U'a', 59) + U"……", rep(U'b', 20)}},
      {"ellipsis pair at index 60 stays whole in a 62-character piece",
       rep(U'a', 60) + U"……" + rep(U'b', 20),
       60,
       {rep(U'a', 60) + U"……", rep(U'b', 20)}},
      {"exactly the maximum is not cut", rep(U'a', 60), 60, {rep(U'a', 60)}},
      {"one over the maximum is cut", rep(U'a', 61), 60, {rep(U'a', 60), U"a"}},
      {"English full stops are no cut points",
       U"Full stops are not cut points. This long sentence keeps going until a hard limit "
       U"cuts it in.",
       60,
       {U"Full stops are not cut points. This long sentence keeps goin",
        U"g until a hard limit cuts it in."}},
      {"whitespace after the cut point is dropped",
       rep(U'a', 40) + U"！ \u3000\n" + rep(U'b', 30),
       60,
       {rep(U'a', 40) + U"！", rep(U'b', 30)}},
      {"short chunk is returned unstripped", U"  ab  ", 60, {U"  ab  "}},
      {"empty chunk is returned as is", U"", 60, {U""}},
      {"long chunk's pieces are stripped",
       U"   " + rep(U'a', 70) + U"  ",
       60,
       {rep(U'a', 57), rep(U'a', 13)}},
      {"whitespace-only tail yields no piece", rep(U'a', 60) + rep(U' ', 10), 60, {rep(U'a', 60)}},
      {"below the floor of 12 only hard cuts happen",
       U"abc。defghijklmnopq",
       10,
       {U"abc。defghi", U"jklmnopq"}},
      {"threshold is the floor of 12 for small maxima: 12 accepted",
       rep(U'a', 12) + U"!" + rep(U'b', 20),
       20,
       {rep(U'a', 12) + U"!", rep(U'b', 20)}},
      {"threshold is the floor of 12 for small maxima: 11 refused",
       rep(U'a', 11) + U"!" + rep(U'b', 20),
       20,
       {rep(U'a', 11) + U"!" + rep(U'b', 8), rep(U'b', 12)}},
      {"mark at index 30 accepted",
       rep(U'a', 30) + U"?" + rep(U'b', 50),
       60,
       {rep(U'a', 30) + U"?", rep(U'b', 50)}},
      {"mark at index 29 refused",
       rep(U'a', 29) + U"?" + rep(U'b', 50),
       60,
       {rep(U'a', 29) + U"?" + rep(U'b', 30), rep(U'b', 20)}},
      {"maximum of 1", U"ab c", 1, {U"a", U"b", U"c"}},
      {"huge maximum never cuts", rep(U'a', 1000), HUGE_LIMIT, {rep(U'a', 1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8(split_synthesis_chunk_by_length(c.chunk, c.max_chars)), utf8(c.expected));
  }
}

// The maximum is validated even for an empty chunk.
TEST(SplitSynthesisChunkByLength, RejectsMaximumBelowOne) {
  expect_value_error([] { split_synthesis_chunk_by_length(U"abc", 0); },
                     "max_chars must be at least 1, got 0");
  expect_value_error([] { split_synthesis_chunk_by_length(U"", -1); },
                     "max_chars must be at least 1, got -1");
}

TEST(RepairBadSynthesisChunkBoundaries, JoinsChunksEndingInIdeographicComma) {
  struct Case {
    const char* what;
    Chunks chunks;
    Chunks expected;
  };
  // Only a chunk that ends in 、 and has a following chunk is joined with it. The pair is consumed,
  // so the second member is not tested again, and the joined text is cut again at maximum 60.
  // Worked: 34 x's, ，, 14 y's, 、 and 30 z's make 80 characters. With no strong mark, the weak mark
  // at 34 (at least 30) gives the cut, so the comma is never the cut point.
  const Case cases[] = {
      {"pair joined",
       {rep(U'a', 25) + U"、", rep(U'b', 25) + U"。"},
       {rep(U'a', 25) + U"、" + rep(U'b', 25) + U"。"}},
      {"second member of a pair is not tested", {U"a、", U"b、", U"c"}, {U"a、b、", U"c"}},
      {"last chunk has no partner", {U"a", U"b、"}, {U"a", U"b、"}},
      {"comma inside a chunk does not count", {U"a、b", U"c"}, {U"a、b", U"c"}},
      {"combined text is cut at another mark, never at the comma",
       {rep(U'x', 34) + U"，" + rep(U'y', 14) + U"、", rep(U'z', 30)},
       {rep(U'x', 34) + U"，", rep(U'y', 14) + U"、" + rep(U'z', 30)}},
      {"combined text without marks is hard cut",
       {rep(U'x', 49) + U"、", rep(U'z', 30)},
       {rep(U'x', 49) + U"、" + rep(U'z', 10), rep(U'z', 20)}},
      {"empty list", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8(repair_bad_synthesis_chunk_boundaries(c.chunks, 60)), utf8(c.expected));
  }
}

TEST(RepairBadSynthesisChunkBoundaries, RejectsMaximumBelowOne) {
  expect_value_error(
      [] {
        repair_bad_synthesis_chunk_boundaries({U"a、", U"b"}, 0);
      },
      "max_chars must be at least 1, got 0");
}

// One merge scenario: the pieces, a prompt given only by its length, the optional minimum (absent
// means derived) and the maximum.
struct MergeCase {
  const char* what;
  Chunks pieces;
  std::size_t prompt_length;
  std::optional<std::int64_t> min_chunk_chars;
  std::int64_t max_chunk_chars;
  Chunks expected;
};

void check_merge_cases(const std::vector<MergeCase>& cases) {
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Chunks actual = merge_short_synthesis_chunks(c.pieces, prompt_of(c.prompt_length),
                                                       c.min_chunk_chars, c.max_chunk_chars);
    EXPECT_EQ(utf8(actual), utf8(c.expected));
  }
}

// The minimum defaults to max(20, ceil(prompt length / 2)), and the maximum is enforced while
// merging only when that minimum exceeds twice the maximum. Prompt 53 gives 27: a11 and b6 wait
// until c31 takes them (48), then d9 joins (57). Prompt 250 gives 125 > 120, so merging enforces
// the maximum with minimum 60. a26 and b26 wait (52); c26 would overflow, so 52 is flushed and c26
// waits; d71 flushes c26 and is cut into 60 and 11; e11 joins the 11.
TEST(MergeShortSynthesisChunks, WorkedExamples) {
  const std::u32string a11 = rep(U'a', 11), b6 = rep(U'b', 6), c31 = rep(U'c', 31);
  const std::u32string d9 = rep(U'd', 9), d51 = rep(U'd', 51), e4 = rep(U'e', 4);
  const std::u32string a26 = rep(U'a', 26), b26 = rep(U'b', 26), c26 = rep(U'c', 26);
  const std::u32string d71 = rep(U'd', 71), e11 = rep(U'e', 11);
  check_merge_cases({
      {"prefix waits for a long chunk, then a short one joins it",
       {a11, b6, c31, d9},
       53,
       std::nullopt,
       60,
       {a11 + b6 + c31 + d9}},
      {"short chunks join the previous entry",
       {c31, b6, d51, e4},
       10,
       std::nullopt,
       60,
       {c31 + b6, d51 + e4}},
      {"enforced maximum flushes, waits and splits",
       {a26, b26, c26, d71, e11},
       250,
       std::nullopt,
       60,
       {a26 + b26, c26, rep(U'd', 60), rep(U'd', 11) + e11}},
  });
}

// Prompt 240 gives a minimum of 120, which is not above 120, so a50 and b50 join into 100
// characters, and the final cut makes 60 and 40. Prompt 241 gives 121, so the maximum holds and
// the minimum drops to 60; a50 plus b50 would exceed 60, so both stay apart. A given minimum of 0
// is treated as absent. A negative one is used as is, so no chunk counts as short.
TEST(MergeShortSynthesisChunks, EdgeCases) {
  const std::u32string a10 = rep(U'a', 10), b10 = rep(U'b', 10);
  const std::u32string a50 = rep(U'a', 50), b50 = rep(U'b', 50);
  const std::u32string fifteen = U"abcdefghijklmno";
  check_merge_cases({
      {"no pieces", {}, 0, std::nullopt, 60, {}},
      {"only whitespace", {U"", U"  ", U"\u3000\n\t"}, 0, std::nullopt, 60, {}},
      {"single piece is stripped and returned", {U"  ", U" abc \n"}, 0, std::nullopt, 60, {U"abc"}},
      {"single long piece is cut but not repaired",
       {rep(U'x', 59) + U"、" + rep(U'y', 10)},
       0,
       std::nullopt,
       60,
       {rep(U'x', 59) + U"、", rep(U'y', 10)}},
      {"exactly 60 is not cut",
       {rep(U'a', 60), rep(U'b', 25)},
       0,
       std::nullopt,
       60,
       {rep(U'a', 60), rep(U'b', 25)}},
      {"61 is cut",
       {rep(U'a', 61), rep(U'b', 25)},
       0,
       std::nullopt,
       60,
       {rep(U'a', 60), U"a", rep(U'b', 25)}},
      {"minimum of 0 means derived", {a10, b10}, 0, 0, 60, {a10 + b10}},
      {"minimum of 1 merges nothing", {a10, b10}, 0, 1, 60, {a10, b10}},
      {"minimum of 1 still repairs", {U"abc、", U"def", U"g"}, 0, 1, 60, {U"abc、def", U"g"}},
      {"a chunk of exactly the minimum is not short", {a10, b10}, 0, 10, 60, {a10, b10}},
      {"negative minimum counts as given", {U"aaa", U"bbb"}, 300, -5, 60, {U"aaa", U"bbb"}},
      {"all short: concatenated, then cut to size",
       {fifteen, fifteen, fifteen, fifteen, fifteen, fifteen},
       100,
       std::nullopt,
       60,
       {fifteen + fifteen + fifteen + fifteen, fifteen + fifteen}},
      {"joined with no separator",
       {U" Hello there. ", U"General Kenobi."},
       0,
       std::nullopt,
       60,
       {U"Hello there.General Kenobi."}},
      {"prompt of 240 keeps the maximum unenforced",
       {a50, b50},
       240,
       std::nullopt,
       60,
       {a50 + rep(U'b', 10), rep(U'b', 40)}},
      {"prompt of 241 enforces the maximum", {a50, b50}, 241, std::nullopt, 60, {a50, b50}},
      {"enforced: sum equal to the maximum still merges",
       {a50, b10},
       241,
       std::nullopt,
       60,
       {a50 + b10}},
      {"huge minimum with default maximum enforces it", {a50, b50}, 0, HUGE_LIMIT, 60, {a50, b50}},
      {"huge maximum and minimum do not overflow",
       {a50, b50},
       0,
       HUGE_LIMIT,
       HUGE_LIMIT,
       {a50 + b50}},
      {"repair joins across merged entries",
       {rep(U'a', 24) + U"、", rep(U'b', 30)},
       0,
       std::nullopt,
       60,
       {rep(U'a', 24) + U"、" + rep(U'b', 30)}},
  });
}

// With the maximum enforced, a short chunk that has to wait behind the last
// entry must not be overtaken by a later, smaller one.
TEST(MergeShortSynthesisChunks, KeepsTextOrderWhenChunksWait) {
  // a110 is cut into 60 and 50. b15 would make 65 behind the 50, so it waits. c5 would fit behind
  // the 50 (55) but must join the waiting b15 instead.
  const std::u32string a110 = rep(U'a', 110), b15 = rep(U'b', 15), c5 = rep(U'c', 5);
  check_merge_cases({
      {"later short chunk joins the waiting one",
       {a110, b15, c5},
       250,
       std::nullopt,
       60,
       {rep(U'a', 60), rep(U'a', 50), b15 + c5}},
      {"waiting text is flushed in order before a long chunk",
       {a110, b15, c5, rep(U'd', 70)},
       250,
       std::nullopt,
       60,
       {rep(U'a', 60), rep(U'a', 50), b15 + c5, rep(U'd', 60), rep(U'd', 10)}},
  });
}

// The maximum is validated even with an empty piece list and a given minimum.
TEST(MergeShortSynthesisChunks, RejectsMaximumBelowOne) {
  expect_value_error(
      [] {
        merge_short_synthesis_chunks({U"abc", U"def"}, U"", std::nullopt, 0);
      },
      "max_chunk_chars must be at least 1, got 0");
  expect_value_error([] { merge_short_synthesis_chunks({}, U"", 5, -60); },
                     "max_chunk_chars must be at least 1, got -60");
}

// A literal, copy-everything transcription of the chunking rules, kept simple
// on purpose so that the optimised code can be checked against it.
namespace reference {

// Strips with the same whitespace rule the tests use elsewhere and returns an owned string.
std::u32string stripped(const std::u32string& text) { return std::u32string(common::strip(text)); }

std::int64_t natural_split_index(const std::u32string& chunk, std::int64_t max_chars,
                                 std::u32string_view punctuation) {
  // substr clamps the count, so a chunk shorter than the window is searched whole.
  const std::u32string window = chunk.substr(0, static_cast<std::size_t>(max_chars) + 1);
  std::int64_t split_at = -1;
  for (const char32_t mark : punctuation) {
    const std::size_t found = window.rfind(mark);
    if (found != std::u32string::npos) split_at = std::max(split_at, std::int64_t(found));
  }
  // A mark followed by a second … is an ellipsis pair; the index moves to its second half so that
  // a cut never separates the pair.
  if (split_at >= 0 && chunk.substr(split_at, 2) == U"……") return split_at + 1;
  return split_at;
}

Chunks split(const std::u32string& chunk, std::int64_t max_chars) {
  if (std::int64_t(chunk.size()) <= max_chars) return {chunk};
  std::u32string remaining = chunk;
  Chunks parts;
  // Half the maximum, truncated, but never below 12. For max 60 that is 30; for max 20 it is 12.
  const auto threshold = std::max<std::int64_t>(12, std::int64_t(max_chars * 0.5));
  while (std::int64_t(remaining.size()) > max_chars) {
    std::int64_t split_at = natural_split_index(remaining, max_chars, U"。！？!?；;…");
    if (split_at < threshold) split_at = natural_split_index(remaining, max_chars, U"，,");
    // With no acceptable mark, cutting after max_chars - 1 makes the piece exactly max_chars long.
    if (split_at < threshold) split_at = max_chars - 1;
    parts.push_back(stripped(remaining.substr(0, split_at + 1)));
    // Stripping the rest drops whitespace after the cut, and the loop test then uses the stripped
    // length.
    remaining = stripped(remaining.substr(split_at + 1));
  }
  if (!remaining.empty()) parts.push_back(remaining);
  // Pieces that stripping emptied are dropped. The rest is never empty here, because it was only
  // pushed when non-empty.
  Chunks non_empty;
  for (const auto& part : parts) {
    if (!part.empty()) non_empty.push_back(part);
  }
  return non_empty;
}

Chunks repair(const Chunks& chunks, std::int64_t max_chars) {
  Chunks repaired;
  std::size_t index = 0;
  while (index < chunks.size()) {
    const std::u32string& chunk = chunks[index];
    // Only a chunk ending in 、 that has a successor is joined; both indices are consumed and the
    // joined text is cut again.
    if (!chunk.empty() && chunk.back() == U'、' && index + 1 < chunks.size()) {
      for (const auto& piece : split(chunk + chunks[index + 1], max_chars))
        repaired.push_back(piece);
      index += 2;
    } else {
      repaired.push_back(chunk);
      index += 1;
    }
  }
  return repaired;
}

Chunks merge(const Chunks& chunks, const std::u32string& prompt_text,
             std::optional<std::int64_t> min_chunk_chars, std::int64_t max_chunk_chars) {
  Chunks cleaned;
  for (const auto& chunk : chunks) {
    if (!stripped(chunk).empty()) cleaned.push_back(stripped(chunk));
  }
  if (cleaned.empty()) return {};
  if (cleaned.size() == 1) return split(cleaned[0], max_chunk_chars);
  std::int64_t min_chars = 0;
  // Absent and zero both mean that the minimum is derived from the prompt; any other value,
  // negative included, is used unchanged.
  if (min_chunk_chars && *min_chunk_chars != 0) {
    min_chars = *min_chunk_chars;
  } else {
    min_chars = std::max<std::int64_t>(20, std::int64_t(std::ceil(prompt_text.size() * 0.5)));
  }
  // Enforcement starts only when the minimum is above twice the maximum; the minimum is then
  // lowered to the maximum, so a chunk of the maximum length is not short.
  const bool enforce_max = min_chars > max_chunk_chars * 2;
  if (enforce_max) min_chars = std::min(min_chars, max_chunk_chars);
  const auto len = [](const std::u32string& text) { return std::int64_t(text.size()); };

  Chunks merged;
  // Short text that could not yet be attached: no entry existed, earlier text was already waiting,
  // or adding it to the last entry would exceed an enforced maximum.
  std::u32string pending_prefix;
  for (std::u32string chunk : cleaned) {
    // Flushes the waiting text as its own entry when the incoming chunk would push it over the
    // maximum.
    if (enforce_max && len(pending_prefix) + len(chunk) > max_chunk_chars) {
      if (!pending_prefix.empty()) merged.push_back(pending_prefix);
      pending_prefix.clear();
    }
    if (enforce_max && len(chunk) > max_chunk_chars) {
      if (!pending_prefix.empty()) merged.push_back(pending_prefix);
      pending_prefix.clear();
      for (const auto& piece : split(chunk, max_chunk_chars)) merged.push_back(piece);
    } else if (len(chunk) < min_chars) {
      if (merged.empty() || !pending_prefix.empty()) {
        pending_prefix += chunk;  // waiting text keeps its place in line
      } else if (enforce_max && len(merged.back()) + len(chunk) > max_chunk_chars) {
        pending_prefix += chunk;
      } else {
        merged.back() += chunk;
      }
    } else {
      // A chunk long enough to stand alone takes any waiting prefix in front of it.
      if (!pending_prefix.empty()) {
        chunk = pending_prefix + chunk;
        pending_prefix.clear();
      }
      if (enforce_max) {
        for (const auto& piece : split(chunk, max_chunk_chars)) merged.push_back(piece);
      } else {
        merged.push_back(chunk);
      }
    }
  }
  // Leftover waiting text joins the last entry unless no entry exists or the join would exceed an
  // enforced maximum.
  if (!pending_prefix.empty()) {
    if (merged.empty() ||
        (enforce_max && len(merged.back()) + len(pending_prefix) > max_chunk_chars)) {
      merged.push_back(pending_prefix);
    } else {
      merged.back() += pending_prefix;
    }
  }
  // Every entry is cut to the maximum once more, which matters when merging ignored it, and then
  // comma boundaries are repaired.
  Chunks final_chunks;
  for (const auto& entry : merged) {
    for (const auto& piece : split(entry, max_chunk_chars)) final_chunks.push_back(piece);
  }
  return repair(final_chunks, max_chunk_chars);
}

}  // namespace reference

// Random pieces built from letters, CJK, every punctuation mark of both sets,
// "、", ellipsis pairs, full stops and several kinds of whitespace.
class RandomPieces {
 public:
  // Seeded, so each failing case can be replayed from the seed shown in the trace.
  explicit RandomPieces(unsigned seed) : rng_(seed) {}

  // Draws a target length from 0 to max_length and appends units until it is reached. Since "……"
  // adds two characters, a piece can run one character over.
  std::u32string piece(int max_length) {
    static const std::u32string_view UNITS[] = {
        U"a",  U"b", U"Z", U"你", U"好", U"世", U"界", U"。", U"！", U"？",     U"!", U"?",
        U"；", U";", U"…", U"，", U",",  U"、", U"……", U".",  U" ",  U"\u3000", U"\n"};
    static const std::u32string_view LETTERS[] = {U"a", U"b", U"Z", U"你", U"好", U"世", U"界"};
    std::u32string text;
    const int length = uniform(0, max_length);
    while (int(text.size()) < length) {
      // Letters dominate so that pieces look like text, with marks sprinkled in.
      if (uniform(0, 9) < 6) {
        text += LETTERS[uniform(0, int(std::size(LETTERS)) - 1)];
      } else {
        text += UNITS[uniform(0, int(std::size(UNITS)) - 1)];
      }
    }
    return text;
  }

  // Draws 0 to max_count pieces, so empty lists occur too.
  Chunks pieces(int max_count, int max_length) {
    Chunks out;
    for (int n = uniform(0, max_count); n > 0; --n) out.push_back(piece(max_length));
    return out;
  }

  // Both bounds are inclusive.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  std::mt19937 rng_;
};

// Concatenates the chunks without their whitespace, for comparing text before and after merging.
std::u32string without_whitespace(const Chunks& chunks) {
  std::u32string out;
  for (const auto& chunk : chunks) {
    for (const char32_t c : chunk) {
      if (!common::is_python_whitespace(c)) out.push_back(c);
    }
  }
  return out;
}

TEST(MergeShortSynthesisChunks, RandomPiecesKeepTheInvariants) {
  int enforced = 0;
  for (unsigned seed = 0; seed < 4000; ++seed) {
    RandomPieces random(seed);
    const Chunks pieces = random.pieces(12, 80);
    // Every fourth prompt is long enough to enforce the maximum.
    const int prompt_length = seed % 4 == 0 ? random.uniform(241, 300) : random.uniform(0, 300);
    // Prompts of 241 or more derive a minimum above 120 and so enforce the default maximum of 60.
    // The 1000 seeds divisible by four give exactly 1000, so the check also needs some of the
    // other seeds.
    enforced += prompt_length >= 241;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", prompt length " +
                 std::to_string(prompt_length) + ", pieces " + describe(pieces));
    const Chunks chunks = merge_short_synthesis_chunks(pieces, prompt_of(prompt_length));
    for (const auto& chunk : chunks) {
      ASSERT_FALSE(chunk.empty());
      ASSERT_EQ(common::strip(chunk).size(), chunk.size()) << common::encode_utf8(chunk);
      // The limit is 62, not 60, because an ellipsis pair whose first … sits at index 60 stays
      // whole in a 62-character piece.
      ASSERT_LE(chunk.size(), 62u) << common::encode_utf8(chunk);
    }
    // Stripping and joining without a separator may drop only whitespace, so the remaining text
    // must match in order.
    ASSERT_EQ(common::encode_utf8(without_whitespace(chunks)),
              common::encode_utf8(without_whitespace(pieces)));
  }
  EXPECT_GT(enforced, 1000);
}

TEST(MergeShortSynthesisChunks, MatchesALiteralModelOnRandomInputs) {
  for (unsigned seed = 0; seed < 3000; ++seed) {
    RandomPieces random(seed + 100000);
    const Chunks pieces = random.pieces(10, 90);
    const std::u32string prompt = prompt_of(random.uniform(0, 300));
    // Absent, zero, negative and positive minima; default and small maxima.
    const int min_kind = random.uniform(0, 3);
    const std::optional<std::int64_t> min_chunk_chars =
        min_kind == 0   ? std::nullopt
        : min_kind == 1 ? std::optional<std::int64_t>(0)
                        : std::optional<std::int64_t>(random.uniform(-5, 200));
    // A nonzero draw, half the time, gives the default 60; otherwise the maximum is 1 to 80.
    const std::int64_t max_chunk_chars = random.uniform(0, 1) ? 60 : random.uniform(1, 80);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", prompt length " +
                 std::to_string(prompt.size()) + ", min " +
                 (min_chunk_chars ? std::to_string(*min_chunk_chars) : "absent") + ", max " +
                 std::to_string(max_chunk_chars) + ", pieces " + describe(pieces));
    ASSERT_EQ(utf8(merge_short_synthesis_chunks(pieces, prompt, min_chunk_chars, max_chunk_chars)),
              utf8(reference::merge(pieces, prompt, min_chunk_chars, max_chunk_chars)));
  }
}

TEST(SplitSynthesisChunkByLength, MatchesALiteralModelOnRandomInputs) {
  for (unsigned seed = 0; seed < 3000; ++seed) {
    RandomPieces random(seed + 200000);
    const std::u32string chunk = random.piece(300);
    // Two draws in three give 60; otherwise the maximum is 1 to 100.
    const std::int64_t max_chars = random.uniform(0, 2) ? 60 : random.uniform(1, 100);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", max " + std::to_string(max_chars) +
                 ", chunk \"" + common::encode_utf8(chunk) + "\"");
    ASSERT_EQ(utf8(split_synthesis_chunk_by_length(chunk, max_chars)),
              utf8(reference::split(chunk, max_chars)));
    ASSERT_EQ(natural_split_index(chunk, max_chars, STRONG_PUNCTUATION),
              reference::natural_split_index(chunk, max_chars, STRONG_PUNCTUATION));
  }
}

}  // namespace
}  // namespace velmora::cadence_runner
