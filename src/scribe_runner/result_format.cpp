/*
 * Reads the toolkit's recognition result, held as a ResultTree, into Segment and Word values and
 * then into report JSON. format_segments takes the record that first_record_id picks and prefers
 * its sentence_info dicts. Failing that, it builds one segment from the record's text and
 * timestamp list: timestamp_start_end gives the span, and format_timestamp_words pairs tokens with
 * timestamp pairs by position. Every time goes through milliseconds_to_seconds and every text
 * through text_or_empty, so odd values become 0.0 or an empty text instead of failing.
 */
#include "src/scribe_runner/result_format.h"

#include <cmath>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"

namespace velmora::scribe_runner {
namespace {

// Integers up to 2^53 convert to double exactly.
constexpr std::int64_t EXACT_INTEGER_LIMIT = std::int64_t{1} << 53;

bool is_token_punctuation(char32_t c) {
  return TOKEN_PUNCTUATION.find(c) != std::u32string_view::npos;
}

// float() of a text; absent when float() would raise.
std::optional<double> parse_float(std::u32string_view text) {
  for (const char32_t c : text) {
    // A lone surrogate cannot be encoded as UTF-8 for common::to_double, so such a text counts as
    // one float() refuses.
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  }
  try {
    return common::to_double(common::Json(common::encode_utf8(text)));
  } catch (const common::ValueError&) {
    return std::nullopt;
  }
}

std::optional<double> float_value(const ResultTree& tree, Id value) {
  switch (tree.kind(value)) {
    // Booleans count as numbers, so a start of True is 1 ms and becomes 0.001 s.
    case Kind::boolean: return tree.boolean(value) ? 1.0 : 0.0;
    case Kind::integer: return static_cast<double>(tree.integer(value));
    case Kind::real: return tree.real(value);
    case Kind::text: return parse_float(tree.text(value));
    case Kind::foreign: return tree.foreign(value).to_double();
    default: return std::nullopt;
  }
}

bool is_pair(const ResultTree& tree, Id item) {
  return tree.is_sequence(item) && tree.size(item) >= 2;
}

}  // namespace

RecordPick first_record(const ResultTree& tree, Id raw) {
  // Only item 0 of a list decides: [5, {...}] gives none even though a later item is a dict.
  if (tree.kind(raw) == Kind::list && tree.size(raw) > 0) {
    return tree.kind(tree.item(raw, 0)) == Kind::dict ? RecordPick::first_item : RecordPick::none;
  }
  return tree.kind(raw) == Kind::dict ? RecordPick::raw : RecordPick::none;
}

std::optional<Id> first_record_id(const ResultTree& tree, Id raw) {
  switch (first_record(tree, raw)) {
    case RecordPick::raw: return raw;
    case RecordPick::first_item: return tree.item(raw, 0);
    case RecordPick::none: break;
  }
  return std::nullopt;
}

double milliseconds_to_seconds(double milliseconds) {
  if (!std::isfinite(milliseconds)) return 0.0;
  // An integral count of milliseconds divides to the double nearest the exact
  // three-decimal value, which the rounding would give back unchanged.
  if (milliseconds == std::trunc(milliseconds) && std::fabs(milliseconds) < EXACT_INTEGER_LIMIT) {
    return milliseconds / 1000.0;
  }
  // Fractional or very large counts are rounded with round3, so 1500.25 ms gives 1.5; the rounded
  // value is checked again, so a non-finite result still reports 0.0.
  const double seconds = common::round3(milliseconds / 1000.0);
  return std::isfinite(seconds) ? seconds : 0.0;
}

double milliseconds_to_seconds(const ResultTree& tree, Id value) {
  if (tree.kind(value) == Kind::integer) {
    const std::int64_t ms = tree.integer(value);
    // Integers inside plus or minus 2^53 convert exactly and skip float_value; a larger one goes
    // through the double path, where rounding applies.
    if (ms > -EXACT_INTEGER_LIMIT && ms < EXACT_INTEGER_LIMIT) {
      return static_cast<double>(ms) / 1000.0;
    }
  }
  const std::optional<double> number = float_value(tree, value);
  return number ? milliseconds_to_seconds(*number) : 0.0;
}

std::u32string text_or_empty(const ResultTree& tree, std::optional<Id> value) {
  // A false value gives "", so 0, an empty list or None never reads as "0", "[]" or "None".
  if (!value || !tree.truth(*value)) return {};
  // Texts are only stripped; any other true value goes through ResultTree::str first, so 42 reads
  // as "42".
  if (tree.kind(*value) == Kind::text) return std::u32string(common::strip(tree.text(*value)));
  const std::u32string text = tree.str(*value);
  return std::u32string(common::strip(text));
}

std::u32string timestamp_tokens(std::u32string_view text) {
  std::u32string tokens;
  tokens.reserve(text.size());
  for (const char32_t c : text) {
    // Spaces, other white space and TOKEN_PUNCTUATION are dropped, but an ASCII comma is not in
    // that list: "ab, c!" gives the tokens "ab,c".
    if (c == U' ' || common::is_python_whitespace(c) || is_token_punctuation(c)) continue;
    tokens.push_back(c);
  }
  return tokens;
}

std::vector<Word> format_timestamp_words(std::u32string_view text, const ResultTree& tree,
                                         Id timestamp) {
  const std::u32string tokens = timestamp_tokens(text);
  std::vector<Word> words;
  if (!tree.is_sequence(timestamp)) return words;
  // Pairing stops at the shorter side: 5 tokens with 3 items give at most 3 words, and the last
  // two tokens get no timing.
  const std::size_t count = std::min(tokens.size(), tree.size(timestamp));
  words.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Id item = tree.item(timestamp, i);
    // A skipped item still advances i, so its token is dropped instead of moving on to the next
    // item.
    if (!is_pair(tree, item)) continue;
    const double start = milliseconds_to_seconds(tree, tree.item(item, 0));
    const double end = milliseconds_to_seconds(tree, tree.item(item, 1));
    // A zero-length or inverted span such as [100, 100] gives no word.
    if (end <= start) continue;
    words.push_back(Word{tokens[i], start, end});
  }
  return words;
}

std::pair<double, double> timestamp_start_end(const ResultTree& tree, Id timestamp) {
  bool found = false;
  double start = 0.0;
  double end = 0.0;
  if (!tree.is_sequence(timestamp)) return {start, end};
  for (std::size_t i = 0; i < tree.size(timestamp); ++i) {
    const Id item = tree.item(timestamp, i);
    if (!is_pair(tree, item)) continue;
    const double item_start = milliseconds_to_seconds(tree, tree.item(item, 0));
    const double item_end = milliseconds_to_seconds(tree, tree.item(item, 1));
    // min() and max() keep the first of equal values.
    if (!found || item_start < start) start = item_start;
    // found lets the first pair set both bounds; otherwise a first start of 0.5 would never
    // replace the initial 0.0.
    if (!found || item_end > end) end = item_end;
    found = true;
  }
  return {start, end};
}

Segment format_sentence(const ResultTree& tree, Id sentence) {
  const auto time = [&](std::u32string_view name) {
    const std::optional<Id> value = tree.member(sentence, name);
    return value ? milliseconds_to_seconds(tree, *value) : 0.0;
  };
  Segment segment{time(U"start"), time(U"end"), {}, {}};
  segment.text = text_or_empty(tree, tree.member(sentence, U"text"));
  return segment;
}

std::vector<Segment> format_segments(const ResultTree& tree, std::optional<Id> record) {
  std::vector<Segment> segments;
  if (!record) return segments;
  const std::optional<Id> sentences = tree.member(*record, U"sentence_info");
  if (sentences && tree.kind(*sentences) == Kind::list) {
    for (std::size_t i = 0; i < tree.size(*sentences); ++i) {
      const Id sentence = tree.item(*sentences, i);
      if (tree.kind(sentence) != Kind::dict) continue;
      if (text_or_empty(tree, tree.member(sentence, U"text")).empty()) continue;
      segments.push_back(format_sentence(tree, sentence));
    }
    // When no sentence has text, the whole-text fallback below is tried instead of returning
    // nothing.
    if (!segments.empty()) return segments;
  }
  const std::optional<Id> timestamp = tree.member(*record, U"timestamp");
  std::u32string text = text_or_empty(tree, tree.member(*record, U"text"));
  // Here only a non-empty list counts as a timestamp, and the stripped text must not be empty.
  if (text.empty() || !timestamp || tree.kind(*timestamp) != Kind::list ||
      tree.size(*timestamp) == 0) {
    return segments;
  }
  // The span covers every pair item, including ones that give no word.
  const auto [start, end] = timestamp_start_end(tree, *timestamp);
  std::vector<Word> words = format_timestamp_words(text, tree, *timestamp);
  segments.push_back(Segment{start, end, std::move(text), std::move(words)});
  return segments;
}

common::Json segment_json(const Segment& segment) {
  common::Json out = common::Json::object();
  out["start_seconds"] = segment.start_seconds;
  out["end_seconds"] = segment.end_seconds;
  out["text"] = common::encode_utf8(segment.text);
  if (!segment.words.empty()) {
    common::Json words = common::Json::array();
    for (const Word& word : segment.words) {
      common::Json entry = common::Json::object();
      // Each word is a single code point, encoded as its own UTF-8 text.
      entry["text"] = common::encode_utf8(std::u32string_view(&word.text, 1));
      entry["start_seconds"] = word.start_seconds;
      entry["end_seconds"] = word.end_seconds;
      words.push_back(std::move(entry));
    }
    out["words"] = std::move(words);
  }
  return out;
}

common::Json segments_json(const std::vector<Segment>& segments) {
  common::Json out = common::Json::array();
  for (const Segment& segment : segments) out.push_back(segment_json(segment));
  return out;
}

}  // namespace velmora::scribe_runner
