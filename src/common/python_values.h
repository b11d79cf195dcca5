#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/common/json_value.h"

namespace velmora::common {

// What Python makes of a parsed request value, where a job prints or converts
// one: its type name, truth, str() and repr(), float() and round(x, 3).

// The Python type name of the parsed value: NoneType, bool, int (big integers
// too), float, str (lone surrogate texts too), list or dict.
std::string python_type_name(const Json& value);

// Python's truth value of the parsed value: null, false, 0, 0.0, "", [] and {}
// are false; everything else (the string "false" included) is true.
bool truth_value(const Json& value);

// text_form, python_repr and to_double throw check_readable's ValueError for
// a value holding a lone surrogate text, which they would have to read.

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

// Python's float() of a text already known to be a decimal literal ([sign]
// digits [. digits] [(e|E) [sign] digits], ASCII only), correctly rounded:
// beyond the double range it gives an infinity or a zero, as float() does.
// json.loads reads its numbers so too.
double parse_decimal_literal(std::string_view literal);

}  // namespace velmora::common
