/*
 * Tests for the code that turns a recogniser's result record into timed segments. It converts
 * millisecond values of any JSON or foreign type to seconds rounded to three places, picks the
 * record out of the result, reduces text to per-character tokens, and pairs those tokens with
 * timestamp items to make words. Records come either from JSON through tree_from_json or node by
 * node with ResultTree's set_* calls, where ScriptedForeign stands for a foreign object with an
 * optional float and a str. One test checks the rounding against Python on thousands of values,
 * and another builds random records and checks the invariants every result must keep.
 */
#include "src/scribe_runner/result_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"
#include "tests/support/python_oracle.h"
#include "tests/support/scripted_foreign.h"

namespace velmora::scribe_runner {
namespace {

using common::Json;
using velmora::testing::ScriptedForeign;

Json parse(const std::string& text) { return common::parse_json(text); }

// Runs the same steps a caller does: pick the first record under the root, format its segments,
// and dump them as JSON text for comparison.
std::string segments_text(const std::string& record_json) {
  const ResultTree tree = tree_from_json(parse(record_json));
  return segments_json(format_segments(tree, first_record_id(tree, ResultTree::root))).dump();
}

TEST(MillisecondsToSeconds, ConvertsRoundsAndNeverGivesANonFiniteNumber) {
  struct Case {
    const char* json;
    double expected;
  };
  // Strings are parsed like Python's float(): surrounding white space and underscores are allowed,
  // so "1_500" gives 1.5. true counts as 1 millisecond. Anything that is not a finite number gives
  // 0.0: null, lists, dicts, "nan", "inf" and the overflowing "1e400". Rounding acts on the exact
  // double quotient, so 0.5 gives 0.001 while 1234.5 and 1000.5 round down.
  const Case cases[] = {
      {"1234", 1.234},        {"0.5", 0.001},        {"1234.5", 1.234},
      {"1000.5", 1.0},        {"\" 1500 \"", 1.5},   {"\"\\t2500\\n\"", 2.5},
      {"\"1_500\"", 1.5},     {"\"abc\"", 0.0},      {"\"\"", 0.0},
      {"null", 0.0},          {"[]", 0.0},           {"[1000]", 0.0},
      {"{}", 0.0},            {"true", 0.001},       {"false", 0.0},
      {"\"nan\"", 0.0},       {"\"inf\"", 0.0},      {"\"-Infinity\"", 0.0},
      {"\"1e400\"", 0.0},     {"-380", -0.38},       {"1e300", 1e297},
      {"18446744073709551615", 18446744073709551.615},
      {"9007199254740993", 9007199254740.993},
  };
  // Each JSON value becomes a tree of its own, and its root is the value under test.
  for (const Case& c : cases) {
    const ResultTree tree = tree_from_json(parse(c.json));
    const double got = milliseconds_to_seconds(tree, ResultTree::root);
    EXPECT_EQ(got, c.expected) << c.json;
    EXPECT_TRUE(std::isfinite(got)) << c.json;
  }
}

// A foreign value's float is used only when it exists and is finite. 0.4 ms is 0.0004 s, which
// rounds to 0.0.
TEST(MillisecondsToSeconds, ForeignValuesUseTheirFloatAndFallBackToZero) {
  struct Case {
    std::optional<double> number;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An int too large for a double raises OverflowError in float(): absent here.
  const Case cases[] = {{2500.0, 2.5},  {std::nullopt, 0.0}, {inf, 0.0},
                        {-inf, 0.0},    {std::nan(""), 0.0}, {0.4, 0.0}};
  for (const Case& c : cases) {
    ResultTree tree;
    // The root holds the foreign object directly, with no dict or list around it.
    tree.set_foreign(ResultTree::root, std::make_shared<ScriptedForeign>(c.number, U"x"));
    EXPECT_EQ(milliseconds_to_seconds(tree, ResultTree::root), c.expected);
  }
}

// Python's round(float(x) / 1000.0, 3) over many doubles and integers.
TEST(MillisecondsToSeconds, AgreesWithPythonOnFiniteNumbers) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // A fixed seed makes the generated values the same on every run.
  std::mt19937_64 random(7);
  // Hand-picked values at or near a halfway point, where rounding of the exact double matters
  // most.
  std::vector<double> values = {0.5, 1.5, 2.5, 1000.5, 1234.5, 0.0625e3, 1.0005e3, 2.0015e3,
                                -0.5, -1234.5, 1e15 + 0.5, 123456789.0125};
  std::uniform_real_distribution<double> wide(-1e7, 1e7);
  std::uniform_int_distribution<std::int64_t> ms(-100000000, 100000000);
  // Each round adds a wide real value, a whole number of milliseconds plus one half, and a plain
  // whole number, giving 9000 random values on top of the 12 fixed ones.
  for (int i = 0; i < 3000; ++i) {
    values.push_back(wide(random));
    values.push_back(static_cast<double>(ms(random)) + 0.5);
    values.push_back(static_cast<double>(ms(random)));
  }
  Json input = Json::array();
  for (const double v : values) input.push_back(v);
  // The script reads its input list from the file named by its first argument and prints one
  // rounded quotient per value, in the same order.
  const std::string output = testing::run_python_oracle(
      "import json, sys\n"
      "print(json.dumps([round(float(v) / 1000.0, 3) for v in json.load(open(sys.argv[1]))]))\n",
      input.dump());
  const Json expected = parse(output);
  // One answer per value is required before the values are compared index by index.
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // This overload takes a double directly. float_repr prints the value that failed in full
    // precision.
    EXPECT_EQ(milliseconds_to_seconds(values[i]), expected[i].get<double>())
        << common::float_repr(values[i]);
  }
}

TEST(FirstRecord, PicksTheFirstDictOrNothing) {
  struct Case {
    const char* json;
    RecordPick expected;
  };
  // Only a dict at the root (raw) or a dict as the first list item (first_item) counts as a
  // record. A dict later in the list, a dict inside a nested list, and a scalar all give none.
  const Case cases[] = {
      {"[]", RecordPick::none},
      {"null", RecordPick::none},
      {"\"text\"", RecordPick::none},
      {"5", RecordPick::none},
      {"[\"text\", {\"text\": \"a\"}]", RecordPick::none},
      {"[[{\"text\": \"a\"}]]", RecordPick::none},
      {"[{\"text\": \"a\"}, 5]", RecordPick::first_item},
      {"[{}]", RecordPick::first_item},
      {"{\"text\": \"a\"}", RecordPick::raw},
      {"{}", RecordPick::raw},
  };
  for (const Case& c : cases) {
    const ResultTree tree = tree_from_json(parse(c.json));
    EXPECT_EQ(first_record(tree, ResultTree::root), c.expected) << c.json;
  }
}

// Python white space is dropped, including U+3000, U+00A0 and U+2028, and so is every character in
// TOKEN_PUNCTUATION. ASCII comma and period, 《》, the ellipsis and the hyphen are kept, and a
// character outside the BMP stays a single token.
TEST(TimestampTokens, DropsSpacesWhiteSpaceAndTokenPunctuationOnly) {
  struct Case {
    std::u32string text;
    std::u32string expected;
  };
  const Case cases[] = {
      {U"你好，世界。", U"你好世界"},
      {U"a b\tc\nd\u3000e\u00a0f\u2028g", U"abcdefg"},
      {U"。，、！？!?；;：:“”\"‘’（）()'", U""},
      {U"a,b.c《d》e…f-g", U"a,b.c《d》e…f-g"},
      {U"", U""},
      {U"\U0001F600x", U"\U0001F600x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_tokens(c.text), c.expected) << common::encode_utf8(c.text);
  }
  // The third case lists 21 marks and expects them all removed, so together with this size check
  // it covers the whole set.
  EXPECT_EQ(TOKEN_PUNCTUATION.size(), 21u);
}

TEST(FormatSegments, FollowsSentencesThenTheWholeText) {
  struct Case {
    const char* name;
    const char* record;
    const char* expected;
  };
  // With a usable sentence_info, each sentence with text gives its own segment without words.
  // Otherwise the whole text gives one segment. That segment spans from the smallest start to the
  // largest end of all usable timestamp items, inverted ones included, while a word is made only
  // for pair i matched with token i where end > start. The "texts that are not strings" case
  // expects str forms ("5", "True", "[1, 'a']") and no segment for the text 0.
  const Case cases[] = {
      {"two sentences, no words",
       R"({"text": "ab", "timestamp": [[0, 10]], "sentence_info": [
           {"text": " 你好 ", "start": 380, "end": 1234}, {"text": "x", "start": 2000}]})",
       R"([{"start_seconds":0.38,"end_seconds":1.234,"text":"你好"},)"
       R"({"start_seconds":2.0,"end_seconds":0.0,"text":"x"}])"},
      {"sentences without text fall back to the whole text",
       R"({"text": " ab ", "timestamp": [[100, 200], [200, 300]], "sentence_info": [
           {"text": " \u3000", "start": 1, "end": 2}, {"start": 1}, "s", [1, 2]]})",
       R"([{"start_seconds":0.1,"end_seconds":0.3,"text":"ab","words":[)"
       R"({"text":"a","start_seconds":0.1,"end_seconds":0.2},)"
       R"({"text":"b","start_seconds":0.2,"end_seconds":0.3}]}])"},
      {"punctuation takes no pair, the fifth pair still ends the segment",
       R"({"text": "你好，世界。", "timestamp": [[0, 100], [100, 200], [200, 300],
           [300, 400], [400, 900]]})",
       R"([{"start_seconds":0.0,"end_seconds":0.9,"text":"你好，世界。","words":[)"
       R"({"text":"你","start_seconds":0.0,"end_seconds":0.1},)"
       R"({"text":"好","start_seconds":0.1,"end_seconds":0.2},)"
       R"({"text":"世","start_seconds":0.2,"end_seconds":0.3},)"
       R"({"text":"界","start_seconds":0.3,"end_seconds":0.4}]}])"},
      {"a zero-length pair gives no word and does not re-align",
       R"({"text": "abc", "timestamp": [[0, 100], [100, 100], [200, 300]]})",
       R"([{"start_seconds":0.0,"end_seconds":0.3,"text":"abc","words":[)"
       R"({"text":"a","start_seconds":0.0,"end_seconds":0.1},)"
       R"({"text":"c","start_seconds":0.2,"end_seconds":0.3}]}])"},
      {"a null start is 0.0, short and odd items are skipped",
       R"({"text": "abcd", "timestamp": [[null, 500], [7], "x", [600, 700, 1]]})",
       R"([{"start_seconds":0.0,"end_seconds":0.7,"text":"abcd","words":[)"
       R"({"text":"a","start_seconds":0.0,"end_seconds":0.5},)"
       R"({"text":"d","start_seconds":0.6,"end_seconds":0.7}]}])"},
      {"all pairs dropped: no words key",
       R"({"text": "ab", "timestamp": [[500, 100], [300, 300]]})",
       R"([{"start_seconds":0.3,"end_seconds":0.3,"text":"ab"}])"},
      {"inverted items take part in the span",
       R"({"text": "a", "timestamp": [[900, 100], [200, 400]]})",
       R"([{"start_seconds":0.2,"end_seconds":0.4,"text":"a"}])"},
      {"no list-or-tuple item gives (0.0, 0.0)",
       R"({"text": "ab", "timestamp": [5, "x"]})",
       R"([{"start_seconds":0.0,"end_seconds":0.0,"text":"ab"}])"},
      {"timestamp not a list", R"({"text": "ab", "timestamp": {"0": [1, 2]}})", "[]"},
      {"empty timestamp", R"({"text": "ab", "timestamp": []})", "[]"},
      {"no timestamp", R"({"text": "ab"})", "[]"},
      {"white-space text", R"({"text": " \n", "timestamp": [[0, 1]]})", "[]"},
      {"sentence_info not a list",
       R"({"text": "a", "timestamp": [[0, 1]], "sentence_info": {"text": "b"}})",
       R"([{"start_seconds":0.0,"end_seconds":0.001,"text":"a","words":[)"
       R"({"text":"a","start_seconds":0.0,"end_seconds":0.001}]}])"},
      {"texts that are not strings", R"({"sentence_info": [{"text": 5, "start": "12"},
           {"text": 0}, {"text": [1, "a"]}, {"text": true, "end": 1.5}]})",
       R"([{"start_seconds":0.012,"end_seconds":0.0,"text":"5"},)"
       R"({"start_seconds":0.0,"end_seconds":0.0,"text":"[1, 'a']"},)"
       R"({"start_seconds":0.0,"end_seconds":0.002,"text":"True"}])"},
      {"non-finite times become 0.0",
       R"({"text": "ab", "timestamp": [["nan", "inf"], ["-inf", "1e400"], [1e308, 1e308]]})",
       R"([{"start_seconds":0.0,"end_seconds":1e305,"text":"ab"}])"},
      {"empty list", "[]", "[]"},
      {"no record", R"(["text"])", "[]"},
  };
  // Catching the exception turns a throwing case into a visible mismatch, so it neither aborts the
  // loop nor hides the other cases.
  for (const Case& c : cases) {
    std::string got;
    try {
      got = segments_text(c.record);
    } catch (const std::exception& error) {
      got = std::string("raised: ") + error.what();
    }
    // Parsing and re-dumping the expected text puts it in the same form as the dumped result.
    EXPECT_EQ(got, parse(c.expected).dump()) << c.name;
  }
}

TEST(FormatSegments, TuplesCountAsItemsButNotAsTheTimestampList) {
  // {"text": "ab", "timestamp": [(100, 200), (300, 400)]} and with a tuple timestamp.
  for (const bool tuple_timestamp : {false, true}) {
    ResultTree tree;
    // set_dict returns the id of the first child. Keys and values then take consecutive ids (key,
    // value, key, value), and set_sequence likewise returns the id of its first item.
    Id next = tree.set_dict(ResultTree::root, 2);
    tree.set_text(next, U"text");
    tree.set_text(next + 1, U"ab");
    tree.set_text(next + 2, U"timestamp");
    const Id pairs = tree.set_sequence(next + 3, 2, tuple_timestamp);
    for (std::int64_t i = 0; i < 2; ++i) {
      const Id pair = tree.set_sequence(pairs + i, 2, true);
      // Pair i holds 100 + 200i and 200 + 200i: (100, 200) for a and (300, 400) for b.
      tree.set_integer(pair, 100 + 200 * i);
      tree.set_integer(pair + 1, 200 + 200 * i);
    }
    // The root is formatted directly as the record, without first_record_id.
    const std::string got = segments_json(format_segments(tree, ResultTree::root)).dump();
    // A tuple used as the timestamp list itself gives no segments, but tuple pairs inside a list
    // are read like lists.
    EXPECT_EQ(got, tuple_timestamp ? "[]"
                                   : parse(R"([{"start_seconds":0.1,"end_seconds":0.4,"text":"ab",
        "words":[{"text":"a","start_seconds":0.1,"end_seconds":0.2},
                 {"text":"b","start_seconds":0.3,"end_seconds":0.4}]}])")
                                         .dump());
  }
}

TEST(FormatSentence, ForeignTextUsesItsStrAndAForeignTimeItsFloat) {
  ResultTree tree;
  const Id first = tree.set_dict(ResultTree::root, 2);
  tree.set_text(first, U"text");
  // The str of the foreign text is stripped of U+3000 as well as spaces, leaving "hi".
  tree.set_foreign(first + 1, std::make_shared<ScriptedForeign>(std::nullopt, U"  hi\u3000"));
  tree.set_text(first + 2, U"start");
  // A huge integer: float() overflows.
  tree.set_foreign(
      first + 3, std::make_shared<ScriptedForeign>(std::nullopt, U"1" + std::u32string(400, U'0')));
  // With start unusable and end missing, both times fall back to 0.0.
  const Segment segment = format_sentence(tree, ResultTree::root);
  EXPECT_EQ(segment.text, U"hi");
  EXPECT_EQ(segment.start_seconds, 0.0);
  EXPECT_EQ(segment.end_seconds, 0.0);
}

// Generated records: the invariants every result keeps, whatever its shape.
TEST(FormatSegments, InvariantsHoldOnGeneratedRecords) {
  // A fixed seed keeps the 500 generated records the same on every run.
  std::mt19937 random(20261213);
  const std::u32string alphabet = U"ab 你好，。!?\t世界\u3000x(y)'\"《》.,…";
  // Returns a value from 0 to n - 1.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The mix covers null, "nan", numeric strings, values on a half millisecond, and 1e308 or its
  // overflow to infinity. Plain integers make up the other three eighths.
  auto time_value = [&]() -> Json {
    switch (pick(8)) {
      case 0: return nullptr;
      case 1: return "nan";
      case 2: return std::to_string(pick(5000));
      case 3: return pick(5000) + 0.5;
      case 4: return 1e308 * (pick(2) ? 10 : 1);
      default: return pick(5000);
    }
  };
  for (int round = 0; round < 500; ++round) {
    std::u32string text;
    // Texts have up to 29 characters. Timestamps have up to 34 items: about one in ten is "x", one
    // in ten is a one-element list, and the rest are pairs.
    for (int i = pick(30); i > 0; --i) text.push_back(alphabet[pick(static_cast<int>(alphabet.size()))]);
    Json timestamp = Json::array();
    for (int i = pick(35); i > 0; --i) {
      switch (pick(10)) {
        case 0: timestamp.push_back("x"); break;
        case 1: timestamp.push_back(Json::array({time_value()})); break;
        default: timestamp.push_back(Json::array({time_value(), time_value()}));
      }
    }
    const Json record = {{"text", common::encode_utf8(text)}, {"timestamp", timestamp}};
    const ResultTree tree = tree_from_json(record);
    std::vector<Segment> segments;
    ASSERT_NO_THROW(segments = format_segments(tree, ResultTree::root)) << record.dump();
    const std::u32string stripped(common::strip(text));
    const std::u32string tokens = timestamp_tokens(stripped);
    // A non-empty timestamp list gives a segment even when no item in it is usable.
    if (stripped.empty() || timestamp.empty()) {
      EXPECT_TRUE(segments.empty()) << record.dump();
      continue;
    }
    ASSERT_EQ(segments.size(), 1u) << record.dump();
    const Segment& segment = segments[0];
    // The segment text keeps its punctuation. Only tokens drop it.
    EXPECT_EQ(segment.text, stripped);
    // Every word is its pair's token: the pair index equals the token index.
    std::size_t expected_words = 0;
    // Rebuilds the expected words independently. Each pair is converted through a tree of its own
    // with the same rules, and a pair is skipped when it is not a list, is too short, or has end
    // <= start, which leaves no word and no shift of later pairs.
    for (std::size_t i = 0; i < std::min(tokens.size(), timestamp.size()); ++i) {
      const Json& item = timestamp[i];
      if (!item.is_array() || item.size() < 2) continue;
      const ResultTree pair = tree_from_json(item);
      const double start = milliseconds_to_seconds(pair, pair.item(ResultTree::root, 0));
      const double end = milliseconds_to_seconds(pair, pair.item(ResultTree::root, 1));
      if (end <= start) continue;
      ASSERT_LT(expected_words, segment.words.size()) << record.dump();
      const Word& word = segment.words[expected_words++];
      EXPECT_EQ(word.text, tokens[i]) << record.dump();
      EXPECT_EQ(word.start_seconds, start);
      EXPECT_EQ(word.end_seconds, end);
    }
    EXPECT_EQ(segment.words.size(), expected_words) << record.dump();
    const Json json = segment_json(segment);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Key order is part of the output: the words key appears only when there are words.
    const std::vector<std::string> expected_keys =
        expected_words ? std::vector<std::string>{"start_seconds", "end_seconds", "text", "words"}
                       : std::vector<std::string>{"start_seconds", "end_seconds", "text"};
    EXPECT_EQ(keys, expected_keys);
    std::vector<double> times = {segment.start_seconds, segment.end_seconds};
    // A word never consists of white space or token punctuation.
    for (const Word& word : segment.words) {
      EXPECT_FALSE(common::is_python_whitespace(word.text));
      EXPECT_EQ(TOKEN_PUNCTUATION.find(word.text), std::u32string_view::npos);
      times.push_back(word.start_seconds);
      times.push_back(word.end_seconds);
    }
    if (!segment.words.empty()) {
      // Word objects list text before their two times.
      const Json& first_word = json["words"][0];
      std::vector<std::string> word_keys;
      for (const auto& item : first_word.items()) word_keys.push_back(item.key());
      EXPECT_EQ(word_keys, (std::vector<std::string>{"text", "start_seconds", "end_seconds"}));
    }
    // Every time is finite and already rounded, so rounding it again to three places changes
    // nothing.
    for (const double t : times) {
      EXPECT_TRUE(std::isfinite(t));
      EXPECT_EQ(t, common::round3(t)) << common::float_repr(t);
    }
  }
}

}  // namespace
}  // namespace velmora::scribe_runner
