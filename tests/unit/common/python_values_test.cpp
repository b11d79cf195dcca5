/*
 * Checks the Python-compatible value helpers truth_value, float_repr, round3, to_double, text_form
 * and python_repr. Fixed cases pin the edges. Seeded generators feed thousands of inputs to a
 * CPython oracle, which answers with one line per input in the same order. Doubles cross as the
 * hex of their bytes, so both sides see the same value and results compare bit for bit, including
 * the sign of zero. Strings and documents cross as JSON lines.
 */
#include "src/common/python_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/json_value.h"
#include "src/common/unicode_text.h"
#include "tests/support/python_oracle.h"

namespace velmora::common {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Little-endian hex of the double's bytes, the form struct.pack('<d').hex() prints.
std::string bits_hex(double value) {
  // Copies the bytes in memory order, which matches the '<d' order on a little-endian host; memcpy
  // avoids reading the double through another type.
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) {
    // High nibble first, so the byte 0x3f gives "3f".
    hex.push_back(HEX[b >> 4]);
    hex.push_back(HEX[b & 0xF]);
  }
  return hex;
}

// Inverse of bits_hex's byte copy: reinterprets a 64-bit pattern as a double, so doubles with
// arbitrary bits can be drawn.
double from_bits(std::uint64_t bits) {
  double value = 0.0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// One code point as its UTF-8 bytes.
std::string utf8(char32_t c) { return encode_utf8(std::u32string_view(&c, 1)); }

// Random inputs weighted towards the places where Python's rules have edges.
class Generator {
 public:
  // A fixed seed makes each test's inputs the same on every run, so a failure can be reproduced.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Uniform over 0..count-1; count must be at least 1.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng_); }

  // Four equally likely sources: printable ASCII, a fixed list of chosen code points, anything
  // below 0x300, or any value up to 0x10FFFF.
  char32_t tricky_code_point() {
    static constexpr char32_t SPECIAL[] = {
        0x00,    0x07,    0x09,    0x0A,    0x0D,    0x1B,    0x1F,    ' ',     '"',
        '\'',    '\\',    0x7F,    0x80,    0x85,    0x9F,    0xA0,    0xA1,    0xAD,
        0xE9,    0xFF,    0x100,   0x378,   0x3A3,   0x416,   0x661,   0x200B,  0x2028,
        0x2029,  0x3000,  0x4E2D,  0xE000,  0xFEFF,  0xFF15,  0xFFFD,  0xFFFF,  0x1F600,
        0x1D7CE, 0xE0001, 0xF0000, 0x10FFFF};
    switch (pick(4)) {
      case 0: return 0x20 + static_cast<char32_t>(pick(0x5F));
      case 1: return SPECIAL[pick(sizeof SPECIAL / sizeof SPECIAL[0])];
      case 2: return static_cast<char32_t>(pick(0x300));
      default: {
        char32_t c = static_cast<char32_t>(pick(0x110000));
        // Surrogates have no UTF-8 form, so they are moved 0x800 down: 0xD900 becomes 0xD100,
        // which lands below 0xD800.
        return (c >= 0xD800 && c <= 0xDFFF) ? c - 0x800 : c;
      }
    }
  }

  std::string text(int max_length) {
    std::string out;
    // Length is 0..max_length code points, so empty strings occur too.
    for (int n = pick(max_length + 1); n > 0; --n) out += utf8(tricky_code_point());
    return out;
  }

  double any_double() {
    switch (pick(5)) {
      case 0: {
        const double value = from_bits(std::uniform_int_distribution<std::uint64_t>()(rng_));
        // NaN and infinities drawn from random bits are replaced with 1.5, which keeps this source
        // finite.
        return std::isfinite(value) ? value : 1.5;
      }
      // Thousandths from -1000 to 1000, values whose decimal form is short.
      case 1: return (pick(2000001) - 1000000) / 1000.0;
      // Powers of ten from 1e-25 to 1e24, multiplied by -1, 0 or 1. This yields zero and crosses
      // the point where repr switches between fixed and exponent forms.
      case 2: return std::pow(10.0, pick(50) - 25) * (pick(3) - 1);
      case 3: return static_cast<double>(pick(100000)) * 1e11;
      default: return std::uniform_real_distribution<double>(-1e-3, 1e-3)(rng_);
    }
  }

  Json value(int depth) {
    // Containers (cases 9 and 10) can only be drawn while depth is above zero, so the recursion
    // stops; value(3) nests at most three containers deep.
    switch (pick(depth > 0 ? 11 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return pick(3) - 1;
      // Draws from the full signed 64-bit range.
      case 3: return std::uniform_int_distribution<std::int64_t>(
                         std::numeric_limits<std::int64_t>::min())(rng_);
      // Within 5000 of the largest unsigned 64-bit value, beyond what int64 holds.
      case 4: return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(pick(5000));
      case 5: return any_double();
      case 6: return pick(3) == 0 ? 0.0 : -0.0;
      // Strings of at most 1 or at most 8 code points.
      case 7: return text(pick(2) ? 1 : 8);
      // The empty string is false while "false" is true, as in Python.
      case 8: return pick(2) ? std::string() : std::string("false");
      case 9: {
        Json array = Json::array();
        for (int n = pick(4); n > 0; --n) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int n = pick(4); n > 0; --n) object[text(3)] = value(depth - 1);
        return object;
      }
    }
  }

  // Strings near the grammar of float(): signs, digits, "_", ".", exponents,
  // the special words, whitespace and non-ASCII digits.
  std::string float_text() {
    static const char* const TOKENS[] = {
        "0", "1", "5", "9", "12", "007", "_", "__", ".", ".", "e", "E", "+", "-", "e-", "e+",
        "inf", "Infinity", "iNF", "nan", "NaN", "infinit", " ", "\t", "\n", "\x0b", "\x1c",
        "x", "0x1", "j", "\xd9\xa3", "\xef\xbc\x95", "\xe3\x80\x80", "\xc2\xa0", "\xc2\xb2",
        "\xf0\x9d\x9f\x8e", "e308", "e309", "e-320", "e-330", "99999999999999999999"};
    std::string out;
    // One to six tokens, chosen with repetition, so most results are malformed and some are valid
    // floats.
    for (int n = 1 + pick(6); n > 0; --n) out += TOKENS[pick(sizeof TOKENS / sizeof TOKENS[0])];
    return out;
  }

 private:
  std::mt19937 rng_;
};

using velmora::testing::as_line;

// bool() rules: zero of any number type, empty strings and empty containers are false. Every other
// value is true, including "false", "0" and NaN.
TEST(TruthValue, FollowsPythonBool) {
  struct Case {
    const char* json;
    bool expected;
  };
  const Case cases[] = {
      {"null", false},   {"false", false}, {"true", true},      {"0", false},    {"0.0", false},
      {"-0.0", false},   {"1", true},      {"-1", true},        {"0.001", true}, {"\"\"", false},
      {"\"false\"", true}, {"\"0\"", true}, {"[]", false},      {"[0]", true},   {"{}", false},
      {"{\"a\":null}", true}, {"18446744073709551615", true}, {"1e-320", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(truth_value(parse_json(c.json)), c.expected) << c.json;
  }
  EXPECT_TRUE(truth_value(Json(NAN_VALUE)));
}

// repr() writes the shortest digits that round-trip. It uses exponent form below 1e-4 and from
// 1e16 up, with at least two exponent digits, and prints "nan" whatever the sign.
TEST(FloatRepr, FormatsLikePython) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.0"},        {-0.0, "-0.0"},         {1.0, "1.0"},          {1.5, "1.5"},
      {0.1, "0.1"},        {1e-4, "0.0001"},       {1e-5, "1e-05"},       {1.5e-5, "1.5e-05"},
      {1e16, "1e+16"},     {1.5e16, "1.5e+16"},    {9999999999999998.0, "9999999999999998.0"},
      {123456789.0, "123456789.0"}, {1e100, "1e+100"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5e-7, "-2.5e-07"},
      {0.30000000000000004, "0.30000000000000004"}, {INF, "inf"}, {-INF, "-inf"},
      {NAN_VALUE, "nan"}, {-NAN_VALUE, "nan"}, {12.345, "12.345"}};
  for (const Case& c : cases) {
    // The failure message shows the operand's exact bits, since two different doubles can look
    // alike when printed.
    EXPECT_EQ(float_repr(c.value), c.expected) << bits_hex(c.value);
  }
}

TEST(FloatRepr, MatchesCPythonOnRandomDoubles) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  Generator gen(20240611);
  std::vector<double> values;
  std::string input;
  // Each value is kept and also written as one hex line; the oracle prints repr for each line in
  // order.
  for (int i = 0; i < 6000; ++i) {
    values.push_back(gen.any_double());
    input += bits_hex(values.back()) + "\n";
  }
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import struct, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(repr(struct.unpack('<d', bytes.fromhex(line.strip()))[0]))\n",
      input));
  // An ASSERT here, so an oracle that stopped early fails once instead of indexing past the end.
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(float_repr(values[i]), lines[i]) << bits_hex(values[i]);
  }
}

// round3 rounds the exact binary value, not its decimal text. 0.0625 is an exact tie and goes to
// the even 0.062, while the double nearest 1.0005 lies just below the tie and gives 1.0. Values
// already at three decimals, huge values and infinities come back unchanged.
TEST(Round3, HalfToEvenOnTheExactValue) {
  struct Case {
    double value;
    double expected;
  };
  const Case cases[] = {
      {1.0005, 1.0},    {0.0625, 0.062},  {0.1875, 0.188},  {1.2345, 1.234},
      {2.0015, 2.002},  {0.0005, 0.001},  {-0.0625, -0.062}, {2.675, 2.675},
      {123456.78951, 123456.79}, {1e300, 1e300}, {0.49999999999999994, 0.5}};
  for (const Case& c : cases) {
    EXPECT_EQ(round3(c.value), c.expected) << float_repr(c.value);
  }
  // Compared by bits because -0.0 == 0.0 as doubles; a small negative value must round to negative
  // zero.
  EXPECT_EQ(bits_hex(round3(-0.0004)), bits_hex(-0.0));
  EXPECT_EQ(bits_hex(round3(-0.0)), bits_hex(-0.0));
  EXPECT_EQ(round3(INF), INF);
  EXPECT_EQ(round3(-INF), -INF);
  EXPECT_TRUE(std::isnan(round3(NAN_VALUE)));
}

TEST(Round3, MatchesCPythonOnRandomDoubles) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  Generator gen(77);
  std::vector<double> values;
  std::string input;
  for (int i = 0; i < 6000; ++i) {
    // Multiples of 1/16 hold the exact ties (0.0625); their neighbours, and
    // decimal-looking values like 1.0005, lie just beside one.
    const double sixteenths = (gen.pick(200001) - 100000) / 16.0;
    const double decimal = (gen.pick(2000001) - 1000000) / 10000.0;
    double value = gen.any_double();
    // Every iteration draws all three candidates, so the generator's sequence is the same
    // whichever one i % 4 keeps; one value in four comes from any_double.
    if (i % 4 == 0) value = sixteenths;
    // One step to the next double above or below a sixteenth, a value just beside a tie.
    if (i % 4 == 1) value = std::nextafter(sixteenths, gen.pick(2) ? INF : -INF);
    if (i % 4 == 2) value = decimal;
    values.push_back(value);
    input += bits_hex(value) + "\n";
  }
  // Python's round(x, 3) is printed as hex, so signed zeros and one-ulp differences both count as
  // mismatches.
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import struct, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    x = struct.unpack('<d', bytes.fromhex(line.strip()))[0]\n"
      "    print(struct.pack('<d', round(x, 3)).hex())\n",
      input));
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(bits_hex(round3(values[i])), lines[i]) << float_repr(values[i]);
  }
}

// float() takes booleans as 1 and 0. It accepts strings with surrounding whitespace, single
// underscores between digits, a missing integer or fraction part, the special words in any case,
// and non-ASCII digits and spaces. Oversized exponents go to infinity or zero. Integers take the
// nearest double, so 9007199254740993 (2^53 + 1) rounds to the even 9007199254740992.
TEST(ToDouble, ConvertsLikePythonFloat) {
  struct Case {
    const char* json;
    double expected;
  };
  const Case cases[] = {
      {"1", 1.0},          {"-7", -7.0},         {"2.5", 2.5},           {"true", 1.0},
      {"false", 0.0},      {"\"1.5\"", 1.5},     {"\" 1.5\\n\"", 1.5},    {"\"1_000.5\"", 1000.5},
      {"\".5\"", 0.5},     {"\"5.\"", 5.0},      {"\"-1e3\"", -1000.0},  {"\"+2E-2\"", 0.02},
      {"\"1e999\"", INF},  {"\"-1e999\"", -INF}, {"\"1e-999\"", 0.0},     {"\"Infinity\"", INF},
      {"\"-inf\"", -INF},  {"\"\\u0661\\u0662\"", 12.0}, {"\"\\u30001\\u3000\"", 1.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"9007199254740993", 9007199254740992.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(to_double(parse_json(c.json)), c.expected) << c.json;
  }
  EXPECT_TRUE(std::isnan(to_double(parse_json("\"nan\""))));
  // "-0" must keep its sign; signbit is used because -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(to_double(parse_json("\"-0\""))));
}

TEST(ToDouble, RefusesWhatPythonRefuses) {
  struct Case {
    const char* json;
    const char* message;
    // Most cases expect ValueError; only the types that are neither numbers nor strings give
    // TypeError.
    const char* kind = "ValueError";
  };
  // The message quotes the input as repr does, so text holding an apostrophe is shown in double
  // quotes.
  const Case cases[] = {
      {"null", "float() argument must be a string or a real number, not 'NoneType'", "TypeError"},
      {"[]", "float() argument must be a string or a real number, not 'list'", "TypeError"},
      {"{\"a\":1}", "float() argument must be a string or a real number, not 'dict'", "TypeError"},
      {"\"abc\"", "could not convert string to float: 'abc'"},
      {"\"\"", "could not convert string to float: ''"},
      {"\" \"", "could not convert string to float: ' '"},
      {"\"_1\"", "could not convert string to float: '_1'"},
      {"\"1__0\"", "could not convert string to float: '1__0'"},
      {"\"1_\"", "could not convert string to float: '1_'"},
      {"\"1_.5\"", "could not convert string to float: '1_.5'"},
      {"\"1e\"", "could not convert string to float: '1e'"},
      {"\".\"", "could not convert string to float: '.'"},
      {"\"0x10\"", "could not convert string to float: '0x10'"},
      {"\"infinit\"", "could not convert string to float: 'infinit'"},
      {"\"it's\"", "could not convert string to float: \"it's\""},
      {"\"1 2\"", "could not convert string to float: '1 2'"}};
  for (const Case& c : cases) {
    try {
      to_double(parse_json(c.json));
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const Error& error) {
      EXPECT_STREQ(error.what(), c.message) << c.json;
      EXPECT_STREQ(error.kind(), c.kind) << c.json;
    }
  }
}

TEST(ToDouble, MatchesCPythonOnGeneratedStrings) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  Generator gen(4242);
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < 8000; ++i) {
    texts.push_back(gen.float_text());
    // Each string crosses as one JSON line, so whitespace, newlines and non-ASCII tokens reach
    // Python intact.
    input += as_line(Json(texts.back())) + "\n";
  }
  // Python prints a hex double when float() accepts the text, and the JSON-quoted message when it
  // raises ValueError. The C++ side builds the same two forms, so one string comparison covers
  // both outcomes.
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, struct, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    try:\n"
      "        print(struct.pack('<d', float(json.loads(line))).hex())\n"
      "    except ValueError as e:\n"
      "        print(json.dumps(str(e)))\n",
      input));
  ASSERT_EQ(lines.size(), texts.size());
  int accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string got;
    try {
      const double value = to_double(Json(texts[i]));
      got = bits_hex(value);
      // Python keeps the sign of "-nan"; compare NaNs by kind only.
      if (std::isnan(value) && lines[i].size() == 16) got = lines[i];
      ++accepted;
    } catch (const ValueError& error) {
      got = as_line(Json(error.what()));
    }
    ASSERT_EQ(got, lines[i]) << as_line(Json(texts[i]));
  }
  // Guards against a generator whose output nearly always fails, which would leave the accepting
  // path untested.
  EXPECT_GT(accepted, 500);
}

// One pass over random documents: bool(), str(), repr() and float() of each.
TEST(PythonValues, MatchesCPythonOnRandomValues) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  Generator gen(1234);
  std::vector<std::string> documents;
  std::string input;
  for (int i = 0; i < 4000; ++i) {
    // Documents cross as as_line text and are parsed back with parse_json, so both sides work on
    // the same value.
    documents.push_back(as_line(gen.value(3)));
    input += documents.back() + "\n";
  }
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, struct, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    v = json.loads(line)\n"
      "    try:\n"
      "        f = struct.pack('<d', float(v)).hex()\n"
      "    except (ValueError, TypeError) as e:\n"
      "        f = 'error: ' + str(e)\n"
      "    print(json.dumps([bool(v), str(v), repr(v), f]))\n",
      input));
  ASSERT_EQ(lines.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    const Json value = parse_json(documents[i]);
    // Each oracle line is [bool, str, repr, float hex or an "error: " message].
    const Json expected = parse_json(lines[i]);
    EXPECT_EQ(truth_value(value), expected[0].get<bool>());
    EXPECT_EQ(text_form(value), expected[1].get<std::string>());
    EXPECT_EQ(python_repr(value), expected[2].get<std::string>());
    std::string converted;
    try {
      converted = bits_hex(to_double(value));
    } catch (const Error& error) {
      // Catches the common Error base, since float() of a list, object or null raises TypeError
      // rather than ValueError.
      converted = std::string("error: ") + error.what();
    }
    EXPECT_EQ(converted, expected[3].get<std::string>());
  }
}

// repr uses single quotes unless the text holds a single quote and no double quote. It escapes
// control and some non-printing code points and copies printable non-ASCII text as it is.
// Containers and None, True and floats follow Python's spelling.
TEST(PythonRepr, QuotesAndEscapesLikePython) {
  struct Case {
    Json value;
    const char* expected;
  };
  // The NUL case is built with an explicit length of 12 so the embedded zero byte is kept. Its
  // literal is split after \x07 so that "de" is not read as more hex digits.
  const Case cases[] = {
      {"a", "'a'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnl\ncr\rbs\\", "'tab\\tnl\\ncr\\rbs\\\\'"},
      {std::string("nul\0bel\x07" "del\x7f", 12), "'nul\\x00bel\\x07del\\x7f'"},
      {"\xc2\xa0\xc2\xad\xc3\xa9", "'\\xa0\\xad\xc3\xa9'"},
      {"\xe2\x80\xa8\xef\xbb\xbf\xe4\xb8\xad", "'\\u2028\\ufeff\xe4\xb8\xad'"},
      {"\xf0\x9f\x98\x80\xf3\xa0\x80\x81", "'\xf0\x9f\x98\x80\\U000e0001'"},
      {"bad\xff", "'bad\\udcff'"},
      {nullptr, "None"},
      {true, "True"},
      {Json::array({1, "a", nullptr, 2.0}), "[1, 'a', None, 2.0]"},
      {Json::array(), "[]"},
      {Json::object({{"k", nullptr}, {"n", Json::object()}}), "{'k': None, 'n': {}}"},
      {1e16, "1e+16"}};
  for (const Case& c : cases) {
    EXPECT_EQ(python_repr(c.value), c.expected) << c.expected;
  }
  // text_form is str(): strings come out unquoted, floats as their repr, and booleans as False or
  // True.
  EXPECT_EQ(text_form(Json("it's")), "it's");
  EXPECT_EQ(text_form(Json(1e-05)), "1e-05");
  EXPECT_EQ(text_form(Json(false)), "False");
}

// float() of integers beyond 64 bits: the nearest double, or OverflowError.
TEST(ToDouble, ConvertsBigIntegersLikePythonFloat) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // Integer literals beyond 64 bits, parsed with parse_json; 309 nines and the 400-digit value
  // exceed the largest double and must raise OverflowError, as float(int(t)) does.
  const std::vector<std::string> texts = {
      "18446744073709551616", "-1234567890123456789012345", "9007199254740993",
      "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558"
      "632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245"
      "490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168"
      "738177180919299881250404026184124858368",
      std::string(309, '9'), "-" + std::string(400, '1')};
  Json inputs = Json::array();
  // The digits cross as JSON strings, so Python rebuilds the exact integers with int().
  for (const auto& text : texts) inputs.push_back(text);
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, struct, sys\n"
      "for t in json.load(open(sys.argv[1])):\n"
      "    try:\n"
      "        print(struct.pack('<d', float(int(t))).hex())\n"
      "    except OverflowError as e:\n"
      "        print('OverflowError: ' + str(e))\n",
      inputs.dump()));
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string got;
    try {
      got = bits_hex(to_double(parse_json(texts[i])));
    } catch (const OverflowError& error) {
      got = std::string("OverflowError: ") + error.what();
    }
    // Only the first 40 digits are shown in a failure message.
    EXPECT_EQ(got, lines[i]) << texts[i].substr(0, 40);
  }
}

}  // namespace
}  // namespace velmora::common
