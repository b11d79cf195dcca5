// Recognition result formatting: any value tree, built from the fuzzer's
// bytes, gives segments without failing. Every segment has stripped text and
// finite times rounded to 3 decimals; words come only with a whole-text
// segment, each a token of its text, in order, inside the segment's span;
// and the report form reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "src/common/unicode_text.h"
#include "src/scribe_runner/result_format.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/scripted_foreign.h"

namespace common = velmora::common;
namespace scribe = velmora::scribe_runner;
using scribe::Id;
using scribe::ResultTree;

namespace {

// Builds a random result tree from the fuzzer's bytes, picks its first record, formats that record
// into segments, and checks each segment's text, times and words, then its report form.
// TreeBuilder::fill chooses one node kind per id and recurses into sequences and dicts with depth
// + 1. MAX_DEPTH bounds the nesting, since at that depth only leaf kinds are drawn, and MAX_ITEMS
// bounds a sequence's length. The words are checked against the segment's own tokens, and the
// report against its parsed-back text.
constexpr int MAX_DEPTH = 12;
constexpr std::size_t MAX_ITEMS = 40;

// The keys and number texts the rules look for, so the fuzzer meets them often.
const char* const KEYS[] = {"text", "timestamp", "sentence_info", "start", "end", "key", "Text"};
const char* const NUMBER_TEXTS[] = {"120", " 1_000.5 ", "nan", "-inf", "1e400",  "0x10",
                                    "٣٤",  "1e-3",      "",    "  ",   "12.3456"};

class TreeBuilder {
 public:
  TreeBuilder(FuzzedDataProvider& input, ResultTree& tree) : input_(input), tree_(tree) {}

  void fill(Id id, int depth) {
    // Once the bytes run out, every id still to fill becomes none, so even an empty input yields a
    // fully set tree.
    if (input_.remaining_bytes() == 0) return tree_.set_none(id);
    // Kinds 7 to 11 are containers, so the range 0..6 at MAX_DEPTH ends the recursion; kinds 8 and
    // 9 give a sequence and 10 and 11 a dict, so each is drawn twice as often as a pair.
    switch (input_.ConsumeIntegralInRange<int>(0, depth >= MAX_DEPTH ? 6 : 11)) {
      case 0:
        return tree_.set_none(id);
      case 1:
        return tree_.set_boolean(id, input_.ConsumeBool());
      case 2:
        return tree_.set_integer(id, integer());
      case 3:
        return tree_.set_real(id, real());
      case 4:
        return tree_.set_text(id, text());
      case 5:
        return tree_.set_text(id, decoded(NUMBER_TEXTS[input_.ConsumeIntegralInRange<std::size_t>(
                                      0, std::size(NUMBER_TEXTS) - 1)]));
      case 6:
        return foreign(id);
      case 7:
        return pair(id);
      case 8:
      case 9:
        return sequence(id, depth);
      default:
        return dict(id, depth);
    }
  }

 private:
  static std::u32string decoded(std::string_view text) { return common::decode_utf8(text); }

  // Half the draws stay in a small range that a time can plausibly take; the rest may be any
  // 64-bit value, extremes included.
  std::int64_t integer() {
    return input_.ConsumeBool() ? input_.ConsumeIntegralInRange<std::int64_t>(-50, 5000)
                                : input_.ConsumeIntegral<std::int64_t>();
  }

  double real() {
    switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return input_.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
      case 2:
        // Dividing by 8.0 gives exact multiples of 0.125, e.g. 99 / 8.0 = 12.375, which already
        // has three decimals.
        return input_.ConsumeIntegralInRange<int>(-1000, 100000) / 8.0;
      default:
        return input_.ConsumeFloatingPoint<double>();
    }
  }

  // Any code points, lone surrogates included (Python strings may hold them).
  std::u32string text() {
    const std::string bytes = input_.ConsumeRandomLengthString(24);
    std::u32string out;
    for (std::size_t pos = 0; pos < bytes.size();)
      out.push_back(common::next_code_point(bytes, pos));
    return out;
  }

  void foreign(Id id) {
    std::optional<double> number;
    if (input_.ConsumeBool()) number = real();
    const bool truth = input_.ConsumeBool();
    tree_.set_foreign(id, std::make_shared<velmora::testing::ScriptedForeign>(number, text(), truth));
  }

  // A timestamp item: two numbers.
  void pair(Id id) {
    // set_sequence returns the id of the first child, and the children take consecutive ids, so
    // the two numbers go to first and first + 1.
    const Id first = tree_.set_sequence(id, 2, input_.ConsumeBool());
    tree_.set_integer(first, integer());
    tree_.set_integer(first + 1, integer());
  }

  void sequence(Id id, int depth) {
    const std::size_t size = input_.ConsumeIntegralInRange<std::size_t>(0, MAX_ITEMS);
    // The flag passed to set_sequence is true for one draw in four.
    const Id first = tree_.set_sequence(id, size, input_.ConsumeIntegralInRange<int>(0, 3) == 0);
    for (std::size_t i = 0; i < size; ++i) fill(static_cast<Id>(first + i), depth + 1);
  }

  // Keys are unique as in a Python dict; a repeated name becomes an integer key.
  void dict(Id id, int depth) {
    const std::size_t size = input_.ConsumeIntegralInRange<std::size_t>(0, 6);
    // Each entry takes two consecutive ids, the key at next and its value at next + 1, hence the
    // step of 2: with first id 5 and two entries, the keys are 5 and 7 and the values 6 and 8.
    Id next = tree_.set_dict(id, size);
    std::set<std::u32string> names;
    for (std::size_t i = 0; i < size; ++i) {
      std::u32string name =
          input_.ConsumeIntegralInRange<int>(0, 7) == 0
              ? text()
              : decoded(KEYS[input_.ConsumeIntegralInRange<std::size_t>(0, std::size(KEYS) - 1)]);
      if (names.insert(name).second) {
        tree_.set_text(next, name);
      } else {
        // The integer key is the entry's index, so a repeated name at the third entry becomes key
        // 2.
        tree_.set_integer(next, static_cast<std::int64_t>(i));
      }
      fill(next + 1, depth + 1);
      next += 2;
    }
  }

  FuzzedDataProvider& input_;
  ResultTree& tree_;
};

// A time passes only if round3 leaves it unchanged, so 0.125 passes and 0.1254 does not.
bool is_seconds(double value) { return std::isfinite(value) && common::round3(value) == value; }

bool has_surrogate(std::u32string_view text) {
  for (const char32_t c : text) {
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

void check_words(const scribe::Segment& segment) {
  // Each token is a single char32_t, and each word's text is compared with one token, so a word is
  // one code point.
  const std::u32string tokens = scribe::timestamp_tokens(segment.text);
  std::size_t next_token = 0;
  for (const scribe::Word& word : segment.words) {
    FUZZ_CHECK(is_seconds(word.start_seconds) && is_seconds(word.end_seconds));
    FUZZ_CHECK(word.end_seconds > word.start_seconds);
    FUZZ_CHECK(word.start_seconds >= segment.start_seconds &&
               word.end_seconds <= segment.end_seconds);
    FUZZ_CHECK(!common::is_python_whitespace(word.text));
    FUZZ_CHECK(scribe::TOKEN_PUNCTUATION.find(word.text) == std::u32string_view::npos);
    // Word i is token i: the words are the tokens in order, some left out.
    while (next_token < tokens.size() && tokens[next_token] != word.text) ++next_token;
    FUZZ_CHECK(next_token < tokens.size());
    ++next_token;
  }
}

void check_report_form(const std::vector<scribe::Segment>& segments) {
  bool surrogate = false;
  for (const auto& segment : segments) {
    surrogate = surrogate || has_surrogate(segment.text);
    // A word's text is one code point, viewed here as a one-character string.
    for (const auto& word : segment.words) surrogate = surrogate || has_surrogate({&word.text, 1});
  }
  common::Json report;
  try {
    // segments_json must throw exactly when some text holds a surrogate; the check after the catch
    // enforces the other direction.
    report = scribe::segments_json(segments);
  } catch (const common::ValueError&) {
    // Only a lone surrogate cannot be written as UTF-8.
    FUZZ_CHECK(surrogate);
    return;
  }
  FUZZ_CHECK(!surrogate);
  const common::Json again = common::parse_json(common::dumps_indented(report));
  FUZZ_CHECK(velmora::fuzz::same_value(again, report));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  ResultTree tree;
  TreeBuilder(input, tree).fill(ResultTree::root, 0);

  // first_record_id and first_record must agree on whether there is a record, and a record that is
  // found must be a dict.
  const std::optional<Id> record = scribe::first_record_id(tree, ResultTree::root);
  FUZZ_CHECK(record.has_value() ==
             (scribe::first_record(tree, ResultTree::root) != scribe::RecordPick::none));
  if (record) FUZZ_CHECK(tree.kind(*record) == scribe::Kind::dict);

  const std::vector<scribe::Segment> segments = scribe::format_segments(tree, record);
  for (const scribe::Segment& segment : segments) {
    // Stripping must not shorten the text, so a segment has no leading or trailing whitespace and
    // is never empty.
    FUZZ_CHECK(!segment.text.empty() && common::strip(segment.text).size() == segment.text.size());
    FUZZ_CHECK(is_seconds(segment.start_seconds) && is_seconds(segment.end_seconds));
    // Only the one whole-text segment has words.
    if (!segment.words.empty()) FUZZ_CHECK(segments.size() == 1);
    check_words(segment);
  }
  check_report_form(segments);
  return 0;
}
