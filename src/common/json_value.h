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
