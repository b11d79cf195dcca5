#include "src/common/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "tests/support/python_oracle.h"

namespace velmora::common {
namespace {

using velmora::testing::as_line;

TEST(ParseJson, DuplicateKeyKeepsFirstPositionAndLastValue) {
  const Json value = parse_json(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})");
  ASSERT_EQ(value.size(), 3u);
  auto it = value.begin();
  EXPECT_EQ(it.key(), "a");
  EXPECT_EQ(it.value(), 3);
  EXPECT_EQ((++it).key(), "b");
  EXPECT_EQ((++it).key(), "c");
  EXPECT_EQ(value["c"].dump(), R"({"x":[2]})");
}

TEST(ParseJson, KeepsSixtyFourBitIntegersExactly) {
  EXPECT_EQ(parse_json("9223372036854775807").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(parse_json("1e2").is_number_float());
  EXPECT_TRUE(parse_json("-0").is_number_integer());
}

// What parse_json gives for `text`: the value as Python's json.dumps writes
// it, or "Kind: message" for an error.
std::string parse_outcome(const std::string& text) {
  try {
    return dumps_indented(parse_json(text));
  } catch (const Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

// The same for json.loads, one line of JSON per input.
std::vector<std::string> python_parse_outcomes(const std::vector<std::string>& texts) {
  Json inputs = Json::array();
  for (const auto& text : texts) inputs.push_back(text);
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, sys\n"
      "for text in json.load(open(sys.argv[1], encoding='utf-8')):\n"
      "    try:\n"
      "        out = json.dumps(json.loads(text), indent=2, ensure_ascii=False)\n"
      "    except ValueError as e:\n"
      "        out = type(e).__name__ + ': ' + str(e)\n"
      "    print(json.dumps(out))\n",
      inputs.dump()));
  std::vector<std::string> outcomes;
  for (const auto& line : lines) outcomes.push_back(parse_json(line).get<std::string>());
  return outcomes;
}

// Whatever json.loads reads is read to the same value and written back as
// json.dumps writes it; whatever it refuses is refused with its message.
TEST(ParseJson, ReadsAndRefusesAsJsonLoads) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> texts = {
      // Values json.loads reads that a strict JSON parser would refuse.
      R"({"speed": NaN, "a": Infinity, "b": -Infinity})",
      "[1e400, -1e400, 1e-400, -1e-400, 5e-324, 2.2250738585072011e-308, 1.7976931348623157e308]",
      "[0e400, -0e-400, 1e99999999999999999999, 1e-99999999999999999999, 123456789e-400,"
      " 1.7976931348623159e308, 2.4703282292062328e-324, 0.000000000000000000001e330]",
      "[1234567890123456789012345, -1234567890123456789012345, 18446744073709551616]",
      "[9223372036854775807, -9223372036854775808, 18446744073709551615, -0, 0]",
      "{\"n\": " + std::string(4300, '9') + "}",
      "[-" + std::string(4300, '1') + "]",
      "[0.1, 1E5, 1e+5, 1.5e-3, -0.0, 100000000000000000000.0, 1e16]",
      R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})",
      " \t\r\n{}\n ",
      R"(["\u00e9\ud83d\ude00", "\"\\\/\b\f\n\r\t", "\u0000"])",
      "[\"\xef\xbb\xbf\xef\xbf\xbe\xf0\x9f\x98\x80\"]",
      // Refused, with the message and position in code points.
      "", " ", "[", "{", "{\"a\"", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1 \"b\"}", "[1 2]",
      "-", "-x", "-Inf", "[-]", "1.", "1e", "1e+", "01", "nul", "Infinityx", "nan", "inf",
      "\"abc", "\"a\\", "\"a\x01\"", "\"\\x\"", "\"\xc3\xa9\\x\"", "\"\\u12\"", "\"\\u12zz\"",
      "\"\\ud800\\u12\"", "\n\n  x", "\xc3\xa9", "[1] 2",
      std::string("{}\0", 3), std::string("{\"a\": 1}\0more", 13), std::string("\0{}", 3),
      std::string("[\"a\0\"]", 6)};
  const auto expected = python_parse_outcomes(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parse_outcome(texts[i]), expected[i]) << as_line(Json(texts[i])).substr(0, 80);
  }
}

// Python refuses integers of more than 4300 digits; the message is worded as
// Python 3.11 words it (3.10 leaves out the word "digits").
TEST(ParseJson, RefusesIntegersBeyondPythonsDigitLimit) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> texts = {std::string(4301, '1'), "-" + std::string(4301, '1')};
  const auto expected = python_parse_outcomes(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parse_outcome(texts[i]), expected[i]) << as_line(Json(texts[i])).substr(0, 80);
  }
}

TEST(ParseJson, KeepsIntegersBeyondSixtyFourBitsAsTheirDigits) {
  const Json big = parse_json("-1234567890123456789012345");
  EXPECT_TRUE(is_big_integer(big));
  EXPECT_EQ(big_integer_text(big), "-1234567890123456789012345");
  EXPECT_EQ(python_type_name(big), "int");
  EXPECT_TRUE(truth_value(big));
  EXPECT_EQ(text_form(Json::array({big})), "[-1234567890123456789012345]");
  EXPECT_FALSE(is_big_integer(Json(1)));
  EXPECT_EQ(big_integer_text(Json("12")), "");
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ParseJson, RefusesWhatCannotBeWalked) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"\"\xff\"", "JSON text is not valid UTF-8"},
      {"{\"a\": \"\xed\xa0\x80\"}", "JSON text is not valid UTF-8"},
      {"[1, 2\xc3]", "JSON text is not valid UTF-8"},
      {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {std::string(1001, '[') + std::string(1001, ']'), "JSON nesting deeper than 1000 levels"},
      {repeat("{\"a\": ", 1001), "JSON nesting deeper than 1000 levels"}};
  for (const Case& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "no error for " << c.text.substr(0, 40);
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.text.substr(0, 40) << " -> " << error.what();
    }
  }
  EXPECT_NO_THROW(parse_json(std::string(1000, '[') + std::string(1000, ']')));
}

// A lone surrogate escape is kept as json.loads keeps it; reading the text,
// echoing it or a container holding it (in a value or a key) is refused with
// the escape's position, that of the first one in document order.
TEST(ParseJson, KeepsLoneSurrogatesUntilTheyAreRead) {
  struct Case {
    std::string text;
    const char* position;
  };
  const Case cases[] = {
      {R"("\ud800")", "line 1 column 2 (char 1)"},
      {R"(["x", "\udc00\ud800"])", "line 1 column 8 (char 7)"},
      {R"("\ud800\u0041")", "line 1 column 2 (char 1)"},
      {R"({"\udfff": 1})", "line 1 column 3 (char 2)"},
      {R"({"a": {"b": [1, "\ud800"]}})", "line 1 column 18 (char 17)"},
      {"{\n \"\xc3\xa9\": 1,\n \"k\": \"x\\udbff\", \"\\udc00\": 2}", "line 3 column 9 (char 19)"},
      {R"({"\ud83d\ude00 \ud83d": ["\udead"]})", "line 1 column 16 (char 15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json value;
    ASSERT_NO_THROW(value = parse_json(c.text));
    const std::string message = std::string("Lone surrogate in \\uXXXX escape: ") + c.position;
    const auto expect_refused = [&](const auto& read) {
      try {
        read();
        ADD_FAILURE() << "read without error";
      } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.kind()) + ": " + error.what(), "ValueError: " + message);
      }
    };
    expect_refused([&] { check_readable(value); });
    expect_refused([&] { dumps_indented(value); });
    expect_refused([&] { dumps_line(value); });
    expect_refused([&] { python_repr(value); });
    expect_refused([&] { text_form(value); });
  }
}

TEST(ParseJson, LoneSurrogateTextIsAPythonStr) {
  const Json text = parse_json(R"("a\ud800b")");
  EXPECT_TRUE(is_lone_surrogate_text(text));
  EXPECT_FALSE(text.is_string());
  EXPECT_EQ(python_type_name(text), "str");
  EXPECT_TRUE(truth_value(text));
  EXPECT_EQ(generalised_utf8(text),
            "a\xed\xa0\x80"
            "b");
  EXPECT_THROW(to_double(text), ValueError);
  // Members next to one are read as usual.
  const Json object = parse_json(R"({"\udc00": "\ud800", "a": "\ud83d\ude00", "b": [1]})");
  EXPECT_EQ(object.at("a"), "\xf0\x9f\x98\x80");
  EXPECT_NO_THROW(check_readable(object.at("b")));
  EXPECT_THROW(check_readable(object), ValueError);
  EXPECT_EQ(key_generalised_utf8(object.begin().key()), "\xed\xb0\x80");
}

// The code points of a key or text, as json.dumps writes them with its
// default ensure_ascii (a lone surrogate as its own \uXXXX escape).
std::string ascii_json_text(std::string_view generalised) {
  std::string out = "\"";
  for (std::size_t i = 0; i < generalised.size();) {
    const auto lead = static_cast<unsigned char>(generalised[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length; ++k) c = (c << 6) | (generalised[i + k] & 0x3F);
    i += length;
    char escape[13];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      const char32_t v = c - 0x10000;
      std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x",
                    static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      out += escape;
    }
  }
  return out + "\"";
}

// json.dumps(list(value.items()), separators=(",", ":")) for an object of
// integers and texts, lone surrogates included.
std::string ascii_items(const Json& object) {
  std::string out = "[";
  for (const auto& [key, member] : object.items()) {
    if (out.size() > 1) out += ",";
    out += "[" + ascii_json_text(key_generalised_utf8(key)) + ",";
    out += member.is_number() ? dumps_line(member) : ascii_json_text(generalised_utf8(member));
    out += "]";
  }
  return out + "]";
}

// An object of 200,000 members, many given twice (lone surrogate keys too, and
// a surrogate pair that is another key than its halves), read as json.loads
// reads it: each key at the position of its first occurrence with its last
// value. Reading it member by member against all earlier ones would take
// minutes.
TEST(ParseJson, LargeObjectsWithRepeatedKeysMatchJsonLoads) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  constexpr int MEMBERS = 200000;
  std::string text = R"({"\ud800": 0, "\ud800\udc00": "pair", )";
  for (int i = 0; i < MEMBERS; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Every third key again, at once or much later; lone surrogate keys too.
    if (i % 3 == 0)
      text += "\"k" + std::to_string(i / 2) + "\": \"again" + std::to_string(i) + "\", ";
    if (i % 1000 == 0) text += R"("\udc00)" + std::to_string(i % 7) + R"(": "s\udfff", )";
  }
  text += R"("\ud800": "last", "k0": "end", "\ud800\udc00": 1})";
  const Json value = parse_json(text);
  const std::string expected = testing::run_python_oracle(
      "import json, sys\n"
      "d = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
      "print(json.dumps(list(d.items()), separators=(',', ':')), end='')\n",
      text);
  EXPECT_EQ(value.size(), static_cast<std::size_t>(MEMBERS + 2 + 7));
  EXPECT_TRUE(ascii_items(value) == expected) << ascii_items(value).substr(0, 200) << "\n"
                                              << expected.substr(0, 200);
}

}  // namespace
}  // namespace velmora::common
