#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::common {

// Request and report values. ordered_json keeps object members in insertion
// order, which the report relies on; a key given twice in a request keeps the
// position of its first occurrence and the value of its last, as Python's json
// module does.
using Json = nlohmann::ordered_json;

// An integer beyond 64 bits, kept as its decimal text ("-" and digits) so it
// is echoed exactly as Python's int would be. It is stored as a binary value
// of subtype BIG_INTEGER_SUBTYPE, which no JSON text produces otherwise.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x49;
Json big_integer(std::string_view decimal_text);
bool is_big_integer(const Json& value);
// The decimal text of a big integer (empty for any other value).
std::string big_integer_text(const Json& value);

// The Python type name of the parsed value: NoneType, bool, int (big integers
// too), float, str, list or dict.
std::string python_type_name(const Json& value);

// Python's truth value of the parsed value: null, false, 0, 0.0, "", [] and {}
// are false; everything else (the string "false" included) is true.
bool truth_value(const Json& value);

// What Python's str() prints for the parsed value: strings unchanged, null ->
// None, true -> True, 2 -> 2, 1.0 -> 1.0, 1e16 -> 1e+16, containers in repr form.
std::string text_form(const Json& value);

// What Python's repr() prints for the parsed value ('a' with quotes for strings).
std::string python_repr(const Json& value);

// Python's repr() of a double: shortest round-trip digits, always a "." or an
// exponent, exponent form below 1e-4 and from 1e16 (1e-05, 1e+16, -0.0, inf, nan).
std::string float_repr(double value);

// Room write_float_repr needs: the longest repr is "-2.2250738585072014e-308".
inline constexpr std::size_t FLOAT_REPR_MAX_CHARS = 32;

// Writes float_repr(value) at `out`, which must have room for
// FLOAT_REPR_MAX_CHARS characters, and returns the end of the text. It does
// not allocate, for writers of large documents.
char* write_float_repr(char* out, double value);

// Python's float() of the parsed value: numbers, booleans, and strings that
// float() accepts (surrounding whitespace, inf, nan, "_" between digits).
// Throws OverflowError "int too large to convert to float" for an integer
// beyond the double range, TypeError for a value float() does not take by its
// type (null, list, dict) and ValueError naming a string it cannot read.
double to_double(const Json& value);

// Rounds to 3 decimals, half to even on the exact binary value of the double,
// as Python's round(x, 3): 1.0005 -> 1.0, 0.0625 -> 0.062, 2.0015 -> 2.002.
double round3(double value);

// Parses one JSON document from the whole of `utf8_text` (no byte-order mark)
// as Python's json.loads does: NaN, Infinity and -Infinity are read, numbers
// beyond the double range become infinities, integers of any size are kept
// exactly (big_integer beyond 64 bits), and anything after the document, a
// NUL byte included, is "Extra data". Throws JSONDecodeError with json.loads'
// text ("Expecting value: line 1 column 1 (char 0)") for invalid JSON, and
// ValueError for invalid UTF-8, a lone surrogate escape such as "\ud800" (it
// could not be written back as UTF-8), an integer of more than 4300 digits
// (Python's limit) and nesting deeper than 1000 levels.
Json parse_json(std::string_view utf8_text);

}  // namespace velmora::common
