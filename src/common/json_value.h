#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A text holding a lone surrogate escape ("\ud800"), which Python's json
// module keeps but no UTF-8 file, and so no report, can hold. Reading a
// request does not refuse it: only a job that reads the text does, with the
// error the escape's position gives ("Lone surrogate in \uXXXX escape: line 1
// column 9 (char 8)"), so a text the job never reads cannot fail it. It is
// stored as a binary value of subtype LONE_SURROGATE_TEXT_SUBTYPE holding
// that message, a NUL, and the text's code points in generalised UTF-8 (a
// surrogate in its three-byte form). A key holding one is the byte 0xFF
// (which no UTF-8 text holds), the message, 0xFF again and that generalised
// UTF-8 text: no name a job looks up can equal it, and other keys are told
// apart by their first byte alone.
inline constexpr std::uint64_t LONE_SURROGATE_TEXT_SUBTYPE = 0x53;
inline constexpr char LONE_SURROGATE_KEY_MARK = '\xFF';
bool is_lone_surrogate_text(const Json& value);
// The code points of a text value (a lone surrogate text too) or of a key as
// generalised UTF-8: what json.loads' str holds, as "surrogatepass" encodes it.
std::string_view generalised_utf8(const Json& text);
std::string_view key_generalised_utf8(std::string_view key);

// Throws the ValueError that reading `value` gives when it is a lone
// surrogate text or a container holding one, in a key or a value (the first
// in document order); does nothing otherwise. A job calls it on each value it
// reads or echoes.
void check_readable(const Json& value);
// The same for one object key.
void check_readable_key(std::string_view key);

// Builds an object member by member in linear time: a key given again keeps
// the position of its first occurrence and takes the later value, as a
// Python dict does (keys holding lone surrogates compare by their code points).
class ObjectBuilder {
 public:
  ObjectBuilder();
  ~ObjectBuilder();
  ObjectBuilder(const ObjectBuilder&) = delete;
  ObjectBuilder& operator=(const ObjectBuilder&) = delete;

  void add(std::string key, Json value);
  // The object built; the builder is empty afterwards.
  Json take();

 private:
  using Members = std::vector<std::pair<std::string, Json>>;
  struct Index;
  Members members_;
  std::unique_ptr<Index> index_;
};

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

// Parses one JSON document from the whole of `utf8_text` (no byte-order mark)
// as Python's json.loads does: NaN, Infinity and -Infinity are read, numbers
// beyond the double range become infinities, integers of any size are kept
// exactly (big_integer beyond 64 bits), and anything after the document, a
// NUL byte included, is "Extra data". Throws JSONDecodeError with json.loads'
// text ("Expecting value: line 1 column 1 (char 0)") for invalid JSON, and
// ValueError for invalid UTF-8, an integer of more than 4300 digits (Python's
// limit) and nesting deeper than 1000 levels. A lone surrogate escape such as
// "\ud800" is kept (see LONE_SURROGATE_TEXT_SUBTYPE). Linear in the length of
// the text, however many members an object has.
Json parse_json(std::string_view utf8_text);

// parse_json for a text its caller has already found to be valid UTF-8, which
// is not checked again.
Json parse_valid_utf8_json(std::string_view utf8_text);

}  // namespace velmora::common
