#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/json_value.h"
#include "src/scribe_runner/result_value.h"

// Turning the toolkit's recognition result into report segments and words.
// Every rule is a pure function of the tree, linear in its size, and never
// fails on malformed pieces: they are skipped or replaced by defaults.
namespace velmora::scribe_runner {

using Id = ResultTree::Id;

// The 21 characters that never become word tokens.
inline constexpr std::u32string_view TOKEN_PUNCTUATION =
    U"\u3002\uFF0C\u3001\uFF01\uFF1F!?\uFF1B;\uFF1A:\u201C\u201D\"\u2018\u2019\uFF08\uFF09()'";

// One character's timing; `text` is the character.
struct Word {
  char32_t text;
  double start_seconds;
  double end_seconds;
};

// A sentence, or the whole text with its words (only a whole-text segment
// ever has words).
struct Segment {
  double start_seconds;
  double end_seconds;
  std::u32string text;
  std::vector<Word> words;
};

// Which value first_record picks: none (an empty dict), the raw result
// itself, or the raw result's first item.
enum class RecordPick { none, raw, first_item };

// A list that is not empty gives its first item when that is a dict (later
// items are never looked at); a dict gives itself; anything else nothing.
RecordPick first_record(const ResultTree& tree, Id raw);

// The id of the record first_record picks, absent for the empty dict.
std::optional<Id> first_record_id(const ResultTree& tree, Id raw);

// Milliseconds to seconds, rounded to 3 decimals half to even on the exact
// double. Numbers (booleans as 0 and 1) and texts float() accepts are
// converted; everything else, and anything that is not a finite number (nan,
// inf, 1e400, an integer too large for a double), gives 0.0, so no report
// ever holds NaN or Infinity.
double milliseconds_to_seconds(const ResultTree& tree, Id value);
double milliseconds_to_seconds(double milliseconds);

// str(value) for `value`, or "" when it is absent or false, stripped of
// surrounding white space: how the rules read every text.
std::u32string text_or_empty(const ResultTree& tree, std::optional<Id> value);

// The tokens words are made of: the text without spaces, white space and
// TOKEN_PUNCTUATION, one code point each, in order.
std::u32string timestamp_tokens(std::u32string_view text);

// Pairs tokens of `text` with the items of `timestamp` (a list or tuple) by
// position; an item that is not a sequence of at least two, or whose end is
// not after its start, gives no word but still uses up its token.
std::vector<Word> format_timestamp_words(std::u32string_view text, const ResultTree& tree,
                                         Id timestamp);

// The smallest start and the largest end over the items that are sequences
// of at least two, zero-length and inverted ones included; (0.0, 0.0) when
// there are none.
std::pair<double, double> timestamp_start_end(const ResultTree& tree, Id timestamp);

// The segment of one sentence dict: its "start", "end" and stripped "text".
Segment format_sentence(const ResultTree& tree, Id sentence);

// One segment per sentence of "sentence_info" with text; otherwise one
// whole-text segment from "text" and "timestamp"; otherwise none. `record`
// absent is the empty dict.
std::vector<Segment> format_segments(const ResultTree& tree, std::optional<Id> record);

// Report forms: keys in report order, words only when there are any.
common::Json segment_json(const Segment& segment);
common::Json segments_json(const std::vector<Segment>& segments);

}  // namespace velmora::scribe_runner
