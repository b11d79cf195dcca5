/*
 * Checks the UTF-8 and UTF-16 converters, the validity and counting helpers, Python-style
 * whitespace, strip and str.lower against CPython run as an oracle, plus hand-picked edge cases. A
 * typical oracle test draws inputs from a fixed-seed generator, writes them one per line as hex or
 * decimal code points, runs a small Python script over that text and compares its printed lines,
 * one per input, with what the C++ side produces in the same format. to_hex, to_numbers and
 * run_python are the shared bridge for that round trip, so both sides must print identically
 * shaped lines. Tests that call the oracle start with VELMORA_NEEDS_PYTHON_ORACLE, and
 * PythonStrLower runs its two hand examples before that call.
 */
#include "src/common/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/unicode_lower.h"
#include "tests/support/python_oracle.h"

namespace velmora::common {
namespace {

// Runs `script` under CPython with `input` as the file in sys.argv[1]; returns
// its standard output split into lines.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  // std::getline drops the final newline without adding an empty last line, so the line count
  // equals the number of print calls in the script, and empty output gives an empty vector.
  std::istringstream stream(testing::run_python_oracle(script, input));
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    // The cast to unsigned char keeps bytes at or above 0x80 from sign-extending before the shift,
    // which would otherwise index past the table.
    hex.push_back(HEX_DIGITS[(static_cast<unsigned char>(byte) >> 4) & 0xF]);
    hex.push_back(HEX_DIGITS[static_cast<unsigned char>(byte) & 0xF]);
  }
  return hex;
}

// Code points as space-separated decimal numbers, the form the oracles print.
std::string to_numbers(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    // An empty text yields an empty string, and {0x61, 0x3A3} yields "97 931", matching Python's '
    // '.join over ord values.
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(static_cast<std::uint32_t>(c));
  }
  return out;
}

// Byte strings made mostly of the bytes where decoders go wrong: lead bytes at
// the edges of their ranges, continuation bytes at the edges of the second
// byte's allowed ranges, ASCII, and truncations.
std::string random_tricky_bytes(std::mt19937& rng) {
  static constexpr unsigned char TRICKY[] = {
      0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
      0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  std::uniform_int_distribution<int> length(0, 8);
  // Values 0 and 1 each take a quarter of the bytes (any byte, or a continuation byte); 2 and 3
  // fall to the default, so half the bytes come from the table. The length may be 0, so empty
  // inputs occur too.
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<std::size_t> tricky(0, sizeof(TRICKY) - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> continuation(0x80, 0xBF);
  std::string bytes;
  for (int i = length(rng); i > 0; --i) {
    switch (pick(rng)) {
      case 0:
        bytes.push_back(static_cast<char>(any_byte(rng)));
        break;
      case 1:
        bytes.push_back(static_cast<char>(continuation(rng)));
        break;
      default:
        bytes.push_back(static_cast<char>(TRICKY[tricky(rng)]));
    }
  }
  return bytes;
}

// Valid UTF-8 of random code points from every encoded length.
std::string random_valid_utf8(std::mt19937& rng) {
  // Each entry is the largest code point of a one-, two-, three- or four-byte encoding. Choosing a
  // length class first keeps short encodings common, since a uniform draw over the whole range
  // would almost always give four bytes.
  static constexpr char32_t RANGE_ENDS[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  std::uniform_int_distribution<int> length(0, 6);
  std::uniform_int_distribution<std::size_t> range(0, 3);
  std::u32string text;
  for (int i = length(rng); i > 0; --i) {
    char32_t c = std::uniform_int_distribution<char32_t>(0, RANGE_ENDS[range(rng)])(rng);
    // Surrogates cannot be encoded, so they are shifted down by 0x800 into the three-byte range
    // below them; for example 0xDA00 becomes 0xD200.
    if (c >= 0xD800 && c <= 0xDFFF) c -= 0x800;
    text.push_back(c);
  }
  return encode_utf8(text);
}

// Prints "ok" with the code points, or "error" with the index where decoding failed; for valid
// empty input Python prints "ok " with a trailing space, as the C++ side's "ok " plus an empty
// to_numbers does.
constexpr const char* DECODE_ORACLE = R"(
import sys
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError as error:
        print('error', error.start)
    else:
        print('ok', ' '.join(str(ord(c)) for c in text))
)";

TEST(DecodeUtf8, MatchesCPythonOnRandomBytes) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // A fixed seed makes the inputs the same on every run, so any failing byte string can be
  // reproduced.
  std::mt19937 rng(20240611);
  std::vector<std::string> inputs;
  for (int i = 0; i < 6000; ++i) inputs.push_back(random_tricky_bytes(rng));
  for (int i = 0; i < 1000; ++i) inputs.push_back(random_valid_utf8(rng));
  std::string file;
  for (const auto& bytes : inputs) file += to_hex(bytes) + "\n";
  const std::vector<std::string> expected = run_python(DECODE_ORACLE, file);
  ASSERT_EQ(expected.size(), inputs.size());

  int invalid_seen = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("bytes " + to_hex(inputs[i]));
    std::string actual;
    try {
      const std::u32string text = decode_utf8(inputs[i]);
      actual = "ok " + to_numbers(text);
      EXPECT_TRUE(is_valid_utf8(inputs[i]));
      EXPECT_EQ(code_point_count(inputs[i]), text.size());
    } catch (const ValueError& error) {
      const std::string message = error.what();
      const std::string prefix = "invalid UTF-8 at byte ";
      // rfind with position 0 tests only for the prefix at the start; the rest of the message is
      // the decimal byte index compared against Python's error.start.
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      actual = "error " + message.substr(prefix.size());
      EXPECT_FALSE(is_valid_utf8(inputs[i]));
      // code_point_count must refuse the same input with the exact same message, so it reports the
      // same failing position as decode_utf8.
      try {
        code_point_count(inputs[i]);
        ADD_FAILURE() << "code_point_count accepted invalid UTF-8";
      } catch (const ValueError& count_error) {
        EXPECT_EQ(std::string(count_error.what()), message);
      }
      ++invalid_seen;
    }
    EXPECT_EQ(actual, expected[i]);
  }
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(invalid_seen, 2000);
  // The 1000 valid inputs never fail, so the upper bound of 6000 requires some random tricky
  // strings to decode, and the lower bound requires many to fail.
  EXPECT_LT(invalid_seen, 6000);
}

constexpr const char* SURROGATE_ESCAPE_ORACLE = R"(
import sys
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
    print(' '.join(str(ord(c)) for c in text))
)";

TEST(NextCodePoint, DecodesLikeSurrogateEscapeOnRandomBytes) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::mt19937 rng(99);
  std::vector<std::string> inputs;
  for (int i = 0; i < 4000; ++i) inputs.push_back(random_tricky_bytes(rng));
  for (int i = 0; i < 500; ++i) inputs.push_back(random_valid_utf8(rng));
  std::string file;
  for (const auto& bytes : inputs) file += to_hex(bytes) + "\n";
  const std::vector<std::string> expected = run_python(SURROGATE_ESCAPE_ORACLE, file);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("bytes " + to_hex(inputs[i]));
    std::u32string text;
    // The loop ends only because each call moves pos forward; Python's surrogateescape turns each
    // undecodable byte into its own code point, which the comparison expects here.
    for (std::size_t pos = 0; pos < inputs[i].size();)
      text.push_back(next_code_point(inputs[i], pos));
    EXPECT_EQ(to_numbers(text), expected[i]);
  }
}

TEST(DecodeUtf8, RejectsEachKindOfMalformedSequence) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t position;
  };
  // The reported position is the start of the bad sequence, not the offending byte:
  // "x\xF0\x8F\xBF\xBF" reports 1, the lead byte. The split literal "\xE2\x82" "a" stops \x82a
  // from being read as one longer hex escape.
  const Case cases[] = {
      {"overlong two-byte", "ab\xC0\xAF", 2},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "x\xF0\x8F\xBF\xBF", 1},
      {"surrogate U+D800", "abc\xED\xA0\x80", 3},
      {"surrogate U+DFFF", "\xED\xBF\xBF", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"truncated at end", "ok\xE2\x82", 2},
      {"truncated before ASCII",
       "\xE2\x82"
       "a",
       0},
      {"stray continuation", "a\x80", 1},
      {"byte FF", "abcd\xFF", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decode_utf8(c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "invalid UTF-8 at byte " + std::to_string(c.position));
    }
  }
}

// Prints the failing range (end exclusive), the reason and the exception's own text, so the range,
// the reason wording and the message format are all compared, not just the start.
constexpr const char* DECODE_FAILURE_ORACLE = R"(
import sys
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        data.decode('utf-8')
        print('ok')
    except UnicodeDecodeError as error:
        print(error.start, error.end, error.reason, '|', error)
)";

// The range and reason Python's codec reports, and UnicodeDecodeError's text.
TEST(Utf8DecodeFailure, MatchesCPythonOnRandomAndMalformedBytes) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::mt19937 rng(7);
  // Hand-picked inputs come first, the empty string among them, which must report "ok"; 3000
  // random tricky strings follow.
  std::vector<std::string> inputs = {
      "abÀ¯", "à¯", "à ", "à " "a", "à", "í ",
      "ð¿¿", "ð", "ð" "a", "ð" "a", "ô",
      "õ", "ÿþ", "a", "Â", "Â" "a", "okâ", "ââ¬", ""};
  for (int i = 0; i < 3000; ++i) inputs.push_back(random_tricky_bytes(rng));
  std::string file;
  for (const auto& bytes : inputs) file += to_hex(bytes) + "\n";
  const std::vector<std::string> expected = run_python(DECODE_FAILURE_ORACLE, file);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("bytes " + to_hex(inputs[i]));
    const auto failure = utf8_decode_failure(inputs[i]);
    std::string actual = "ok";
    if (failure) {
      // Building the error from the reported fields lets its what() text be compared with
      // str(error) in Python, after the " | " separator.
      const UnicodeDecodeError error("utf-8", inputs[i], failure->start, failure->end,
                                     failure->reason);
      actual = std::to_string(failure->start) + " " + std::to_string(failure->end) + " " +
               failure->reason + " | " + error.what();
    }
    EXPECT_EQ(actual, expected[i]);
  }
}

TEST(DecodeUtf8, DecodesBoundaryCodePoints) {
  // Each pair straddles an encoding length or the surrogate gap: 0x7F/0x80, 0x7FF/0x800,
  // 0xD7FF/0xE000, 0xFFFF/0x10000, ending at 0x10FFFF; encoding the result must give back exactly
  // these bytes.
  const std::string bytes =
      "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
  const std::u32string expected = {0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                   0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(decode_utf8(bytes), expected);
  EXPECT_EQ(code_point_count(bytes), expected.size());
  EXPECT_EQ(encode_utf8(expected), bytes);
  EXPECT_EQ(decode_utf8(""), U"");
}

constexpr const char* ENCODE_ORACLE = R"(
import sys
for line in open(sys.argv[1]):
    text = ''.join(chr(int(n)) for n in line.split())
    print(text.encode('utf-8').hex())
)";

TEST(EncodeUtf8, MatchesCPythonOnRandomText) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::mt19937 rng(77);
  std::vector<std::u32string> inputs;
  // Texts come from decoding valid random UTF-8, so they hold no surrogates and decode_utf8 is not
  // expected to throw here.
  for (int i = 0; i < 2000; ++i) inputs.push_back(decode_utf8(random_valid_utf8(rng)));
  std::string file;
  for (const auto& text : inputs) file += to_numbers(text) + "\n";
  const std::vector<std::string> expected = run_python(ENCODE_ORACLE, file);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("code points " + to_numbers(inputs[i]));
    EXPECT_EQ(to_hex(encode_utf8(inputs[i])), expected[i]);
  }
}

TEST(EncodeUtf8, RefusesSurrogatesAndValuesPastTheLastCodePoint) {
  struct Case {
    char32_t c;
    const char* message;
  };
  const Case cases[] = {
      {0xD800, "cannot encode code point U+D800 as UTF-8"},
      {0xDFFF, "cannot encode code point U+DFFF as UTF-8"},
      {0x110000, "cannot encode code point U+110000 as UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The refused value follows an 'a', so the error is raised for a value past the start of the
    // text.
    const std::u32string text = {U'a', c.c};
    try {
      encode_utf8(text);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// all_encodable agrees with encode_utf8 around every edge of the refused
// ranges, wherever in a text (of any length the vector loop splits) the value sits.
TEST(AllEncodable, AgreesWithEncodeUtf8AtEachEdge) {
  // Includes both edges of the surrogate range and of U+10FFFF, plus values from 0x80000000 up,
  // which are negative if read as signed 32-bit numbers; each must still be judged as encode_utf8
  // judges it.
  const char32_t values[] = {0x0,      0x7F,     0xD7FF,     0xD800,     0xDBFF,    0xDC00,
                             0xDFFF,   0xE000,   0xFFFF,     0x10000,    0x10FFFF,  0x110000,
                             0x1FFFFF, 0x200000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (const char32_t value : values) {
    for (std::size_t length = 1; length <= 9; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::u32string text(length, U'x');
        text[at] = value;
        SCOPED_TRACE(::testing::Message() << std::hex << static_cast<std::uint32_t>(value) << " at "
                                        << at << " of " << length);
        bool encodes = true;
        try {
          encode_utf8(text);
        } catch (const ValueError&) {
          encodes = false;
        }
        EXPECT_EQ(all_encodable(text), encodes);
      }
    }
  }
  // Empty text has nothing to refuse, so it counts as encodable.
  EXPECT_TRUE(all_encodable(U""));
}

TEST(IsPythonWhitespace, MatchesStrIsspaceForEveryCodePoint) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> lines = run_python(R"(
import sys
print(' '.join(str(c) for c in range(0x110000) if chr(c).isspace()))
)",
                                                    "");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<bool> expected(0x110000, false);
  std::istringstream numbers(lines[0]);
  int count = 0;
  // at() throws for a printed number at or past 0x110000 instead of writing out of range.
  for (std::uint32_t c = 0; numbers >> c; ++count) expected.at(c) = true;
  // Guards against an empty or cut-off oracle output passing vacuously.
  ASSERT_GT(count, 20);
  for (char32_t c = 0; c < 0x110000; ++c) {
    // ASSERT stops at the first mismatch rather than reporting up to a million failures.
    ASSERT_EQ(is_python_whitespace(c), expected[c])
        << "code point " << static_cast<std::uint32_t>(c);
  }
}

constexpr const char* STRIP_ORACLE = R"(
import sys
for line in open(sys.argv[1]):
    text = ''.join(chr(int(n)) for n in line.split())
    print(' '.join(str(ord(c)) for c in text.strip()))
)";

TEST(Strip, MatchesCPythonStrStrip) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // Mixes code points that str.isspace accepts with ones it does not and with letters, so strip
  // must stop at exactly the right character on each side.
  static constexpr char32_t ALPHABET[] = {
      U' ',   U'\t',  U'\n',  U'\r',  0x0B,   0x0C,   0x1C,   0x1F,   0x85, 0xA0,  0x1680,
      0x2000, 0x200A, 0x200B, 0x2028, 0x202F, 0x205F, 0x3000, 0xFEFF, U'a', U'。', U'x'};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> length(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(ALPHABET) - 1);
  std::vector<std::u32string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::u32string text;
    for (int n = length(rng); n > 0; --n) text.push_back(ALPHABET[pick(rng)]);
    inputs.push_back(text);
  }
  std::string file;
  for (const auto& text : inputs) file += to_numbers(text) + "\n";
  const std::vector<std::string> expected = run_python(STRIP_ORACLE, file);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("code points " + to_numbers(inputs[i]));
    EXPECT_EQ(to_numbers(strip(inputs[i])), expected[i]);
  }
}

TEST(Utf8ToUtf16, EncodesSurrogatePairsAndRejectsInvalidText) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"ffmpeg.exe", u"ffmpeg.exe"},
      {"C:\\Users\\Ren\xc3\xa9\\\xe5\xa3\xb0.wav", u"C:\\Users\\Ren\u00e9\\\u58f0.wav"},
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
  }
  const char* const invalid[] = {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"};
  for (std::size_t i = 0; i < std::size(invalid); ++i) {
    EXPECT_THROW(utf8_to_utf16(invalid[i]), ValueError) << "invalid case " << i;
  }
}

TEST(Utf16ToUtf8, DecodesPairsAndRefusesLoneSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"C:\\Users\\Ren\u00e9\\\u58f0 1.wav", "C:\\Users\\Ren\xc3\xa9\\\xe5\xa3\xb0 1.wav"},
      {u"\uffff", "\xef\xbf\xbf"},
      {u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
      {u"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
  }
  // Each would otherwise become U+FFFD and could name another file.
  const std::u16string lone[] = {u"\xd800", u"a\xdc00", u"\xdbff.wav", u"\xde00\xd83d",
                                 u"\xd83d\xd83d\xde00"};
  for (std::size_t i = 0; i < std::size(lone); ++i) {
    EXPECT_THROW(utf16_to_utf8(lone[i]), ValueError) << "lone surrogate case " << i;
  }
}

// str.lower()'s final-sigma rule looks past case-ignorable characters on
// both sides of a capital sigma for a cased one: every code point is tried
// before a sigma (alone and after a letter) and after one, and the whole text
// is lowered by CPython and by us.
TEST(PythonStrLower, FinalSigmaAsPythonForEveryCodePoint) {
  // "ΟΔΟΣ " ends in ς because a cased letter precedes Σ and none follows; "ΣΑ" gives σ because a
  // cased letter follows; in "A'Σ" the apostrophe is case-ignorable, so A still counts and Σ
  // becomes ς; the last lone Σ has no cased letter before it and stays σ.
  EXPECT_EQ(python_str_lower(U"\u039f\u0394\u039f\u03a3 \u03a3\u0391 A'\u03a3 \u03a3"),
            U"\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1 a'\u03c2 \u03c3");
  // İ lowers to two code points, i and U+0307, and Σ after it is final because İ itself is cased.
  EXPECT_EQ(python_str_lower(U"\u0130\u03a3"), U"i\u0307\u03c2");
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::u32string text;
  // Three lines per code point c: "AcΣ", "cΣ" and "AΣc". c starts at 1, so no real line is a lone
  // NUL and the oracle's marker for skipped lines cannot be confused with output; surrogates are
  // skipped because encode_utf8 refuses them.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text += U"A";
    text += c;
    text += U"\u03a3\n";
    text += c;
    text += U"\u03a3\nA\u03a3";
    text += c;
    text += U"\n";
  }
  // Each line is lowered on its own (a line break neither is cased nor may be
  // ignored, so the rule never looks across one). A line with a code point
  // the database does not assign is left out: the oracle only names its
  // version, and a text of unassigned code points lowers to itself.
  const std::string script = R"(import sys, unicodedata
text = open(sys.argv[1], encoding="utf-8", newline="").read()
out = [unicodedata.unidata_version]
for line in text.split("\n"):
    if any(unicodedata.category(c) == "Cn" for c in line):
        out.append("\0")
    else:
        out.append(line.lower())
sys.stdout.buffer.write("\n".join(out).encode("utf-8"))
)";
  // The script reads with newline="" so carriage returns and other breaks reach lower()
  // untranslated, splits only on "\n" as the C++ side does, puts the database version first, and
  // writes UTF-8 bytes directly so the console encoding does not matter.
  const std::string printed = testing::run_python_oracle(script, encode_utf8(text));
  std::vector<std::string> expected;
  std::size_t from = 0;
  for (std::size_t end = printed.find('\n'); end != std::string::npos;
       from = end + 1, end = printed.find('\n', from)) {
    expected.push_back(printed.substr(from, end - from));
  }
  // The output has no trailing newline, so the last piece holds the final line; the text ends in
  // "\n", so that piece is empty on both sides.
  expected.push_back(printed.substr(from));
  // The tables come from Unicode 14.0.0 (see their heads). An oracle with
  // another database (Python 3.10 has 13.0.0) classes some assigned code
  // points otherwise (U+1734 became a spacing mark), so only the examples
  // above hold for it.
  if (expected.front() != "14.0.0") {
    GTEST_SKIP() << "the oracle's Unicode database is " << expected.front()
                 << ", the tables' is 14.0.0";
  }
  // Dropping the version line aligns expected[i] with ours[i].
  expected.erase(expected.begin());
  std::vector<std::string> ours;
  std::size_t start = 0;
  for (std::size_t end = text.find(U'\n'); end != std::u32string::npos;
       start = end + 1, end = text.find(U'\n', start)) {
    ours.push_back(encode_utf8(python_str_lower(text.substr(start, end - start))));
  }
  ours.push_back(encode_utf8(python_str_lower(text.substr(start))));
  ASSERT_EQ(ours.size(), expected.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (expected[i] == std::string(1, '\0')) continue;
    ++compared;
    if (ours[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << " lowers differently";
      // Stops at the first differing line to keep the report short.
      break;
    }
  }
  // Three lines for each assigned code point, private use included: more
  // than 280,000 of them in any database the oracle may have.
  EXPECT_GT(compared, 3u * 280000u);
}

}  // namespace
}  // namespace velmora::common
