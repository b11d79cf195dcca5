/*
 * Parses JSON text into nlohmann ordered_json values the way Python's json.loads reads it, and
 * provides the helpers for the binary-tagged values it produces. parse_json checks UTF-8 and
 * parse_valid_utf8_json refuses a BOM. JsonParser then walks the text once with a single byte
 * position, recursing from parse_value into objects and arrays, and builds each object through
 * ObjectBuilder. Integers beyond 64 bits become big_integer values. A string holding a lone
 * surrogate escape becomes a binary value carrying its error message, which check_readable raises
 * only when a job reads it.
 */
#include "src/common/json_value.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"

namespace velmora::common {
namespace {

// Depth starts at 1 for the outermost container because parse_document passes 0 and each container
// adds 1, so 1000 nested arrays parse and the 1001st makes enter throw.
constexpr std::size_t MAX_NESTING_DEPTH = 1000;

// Python's limit on the digits of an int read from text
// (sys.get_int_max_str_digits()).
constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one document the way Python's json module does (its C scanner), over
// the whole text with its length: a NUL byte is a character like any other.
// Errors carry json.loads' message and position, counted in code points.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Only whitespace may surround the single value, so "1 2" fails with "Extra data" at the "2"
  // (char 2).
  Json parse_document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  // json.loads' position text, ": line L column C (char P)", counted in code
  // points; `chars` receives P.
  std::string position_text(std::size_t byte_pos, std::size_t& chars) const {
    chars = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < byte_pos; ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if ((byte & 0xC0) == 0x80) continue;
      ++chars;
      if (byte == '\n') {
        ++line;
        line_start = chars;
      }
    }
    return ": line " + std::to_string(line) + " column " + std::to_string(chars - line_start + 1) +
           " (char " + std::to_string(chars) + ")";
  }

  // position_text for positions met in increasing order, without counting
  // from the start each time: a document may hold many lone surrogates.
  std::string forward_position_text(std::size_t byte_pos) {
    // The counters persist between calls so each scan resumes where the last stopped. Callers must
    // pass non-decreasing positions, because a smaller one would get the counts already reached.
    for (; counted_bytes_ < byte_pos; ++counted_bytes_) {
      const auto byte = static_cast<unsigned char>(text_[counted_bytes_]);
      if ((byte & 0xC0) == 0x80) continue;
      ++counted_chars_;
      if (byte == '\n') {
        ++counted_line_;
        counted_line_start_ = counted_chars_;
      }
    }
    return ": line " + std::to_string(counted_line_) + " column " +
           std::to_string(counted_chars_ - counted_line_start_ + 1) + " (char " +
           std::to_string(counted_chars_) + ")";
  }

  // JSONDecodeError receives the full text, the bare message, the whole document and the
  // code-point position, so callers can rebuild json.loads' exception.
  [[noreturn]] void fail(std::string_view message, std::size_t byte_pos) const {
    std::size_t chars = 0;
    std::string text = std::string(message) + position_text(byte_pos, chars);
    throw JSONDecodeError(std::move(text), std::string(message), std::string(text_), chars);
  }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_digit(std::size_t pos) const { return pos < text_.size() && is_digit(text_[pos]); }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  // substr clamps at the end of the text, so a truncated word such as "tru" just compares unequal
  // and nothing reads past the end.
  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The first byte picks the reader. A letter that does not spell its word ("nul"), or a "-" not
  // followed by "Infinity", falls through to parse_number, which fails with "Expecting value"
  // unless a number follows.
  Json parse_value(std::size_t depth) {
    if (pos_ >= text_.size()) fail("Expecting value", pos_);
    switch (text_[pos_]) {
      case '"':
        return string_value(parse_string());
      // Only containers add a level; their members are parsed with the container's own depth.
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n':
        if (take_word("null")) return Json(nullptr);
        break;
      case 't':
        if (take_word("true")) return Json(true);
        break;
      case 'f':
        if (take_word("false")) return Json(false);
        break;
      case 'N':
        if (take_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (take_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (take_word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        break;
      default: break;
    }
    return parse_number();
  }

  // Excess depth raises ValueError rather than JSONDecodeError, so it carries no position.
  void enter(std::size_t depth) const {
    if (depth > MAX_NESTING_DEPTH) {
      throw ValueError("JSON nesting deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
    }
  }

  Json parse_object(std::size_t depth) {
    enter(depth);
    ++pos_;
    skip_space();
    // "{}" and "{ }" return an empty object without creating a builder.
    if (at('}')) {
      ++pos_;
      return Json::object();
    }
    ObjectBuilder object;
    while (true) {
      if (!at('"')) fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = parse_string();
      // parse_string left the key's first lone surrogate message, if any, in
      // lone_surrogate_message_. It must be read before parse_value runs, because the next string
      // parsed clears it.
      if (!lone_surrogate_message_.empty()) {
        key = LONE_SURROGATE_KEY_MARK + lone_surrogate_message_ + LONE_SURROGATE_KEY_MARK + key;
      }
      skip_space();
      if (!at(':')) fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_space();
      // ObjectBuilder::add merges a repeated key by its code points, keeping the first position
      // and the last value.
      object.add(std::move(key), parse_value(depth));
      skip_space();
      if (at('}')) break;
      if (!at(',')) fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
    }
    // Consumes the closing brace that ended the loop.
    ++pos_;
    return object.take();
  }

  Json parse_array(std::size_t depth) {
    enter(depth);
    Json array = Json::array();
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return array;
    }
    while (true) {
      // After a comma a value is required, so "[1,]" reaches parse_number at "]" and fails with
      // "Expecting value" there.
      array.push_back(parse_value(depth));
      skip_space();
      if (at(']')) break;
      if (!at(',')) fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
    }
    ++pos_;
    return array;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: a fraction or exponent
  // that is not complete is left for the caller to refuse.
  Json parse_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    // A leading zero ends the integer part, so "01" reads 0 and the "1" is then reported as "Extra
    // data".
    if (i < text_.size() && text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else if (at_digit(i)) {
      while (at_digit(i)) ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    // A dot counts only when a digit follows, so for "1." the position stays at the dot and the
    // caller reports "Extra data" or a missing delimiter there. The exponent below is handled the
    // same way.
    if (i < text_.size() && text_[i] == '.' && at_digit(i + 1)) {
      is_float = true;
      for (++i; at_digit(i);) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t exponent = i + 1;
      if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
      if (at_digit(exponent)) {
        is_float = true;
        for (i = exponent; at_digit(i);) ++i;
      }
    }
    pos_ = i;
    const std::string_view literal = text_.substr(start, i - start);
    return is_float ? Json(parse_decimal_literal(literal)) : integer_value(literal);
  }

  // The digit limit excludes the sign and is checked before any conversion. Values that fit int64
  // come first, then non-negative ones up to 18446744073709551615 as uint64. So
  // "9223372036854775808" becomes uint64, while "-9223372036854775809" becomes a big_integer.
  static Json integer_value(std::string_view literal) {
    const bool negative = literal[0] == '-';
    const std::size_t digits = literal.size() - (negative ? 1 : 0);
    if (digits > MAX_INTEGER_DIGITS) {
      throw ValueError("Exceeds the limit (" + std::to_string(MAX_INTEGER_DIGITS) +
                       " digits) for integer string conversion: value has " +
                       std::to_string(digits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
    }
    std::int64_t small = 0;
    if (std::from_chars(literal.data(), literal.data() + literal.size(), small).ec == std::errc()) {
      return Json(small);
    }
    std::uint64_t large = 0;
    if (!negative &&
        std::from_chars(literal.data(), literal.data() + literal.size(), large).ec == std::errc()) {
      return Json(large);
    }
    return big_integer(literal);
  }

  // Four hex digits after "\u" at `pos`, or -1.
  int hex4(std::size_t pos) const {
    // Returns -1 when fewer than four characters remain or any is not hex; otherwise the value is
    // 0 to 0xFFFF.
    if (pos + 4 > text_.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
      const char c = text_[i];
      const int digit = is_digit(c) ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  char32_t parse_unicode_escape(std::size_t backslash) {
    // Python reports a short or malformed escape at the character after "\".
    const int unit = hex4(backslash + 2);
    if (unit < 0) fail("Invalid \\uXXXX escape", backslash + 1);
    pos_ = backslash + 6;
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const int low = hex4(pos_ + 2);
      if (low < 0) fail("Invalid \\uXXXX escape", pos_ + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
      }
    }
    // Only the first lone surrogate in a string records a message, positioned at its backslash.
    if (unit >= 0xD800 && unit <= 0xDFFF && lone_surrogate_message_.empty()) {
      lone_surrogate_message_ =
          "Lone surrogate in \\uXXXX escape" + forward_position_text(backslash);
    }
    return static_cast<char32_t>(unit);
  }

  // A parsed string as a value: a text, or a lone surrogate text that keeps
  // the message a job reading it gives.
  Json string_value(std::string text) {
    if (lone_surrogate_message_.empty()) return Json(std::move(text));
    std::string payload = std::move(lone_surrogate_message_);
    payload.push_back('\0');
    payload += text;
    return Json::binary(Json::binary_t::container_type(payload.begin(), payload.end()),
                        LONE_SURROGATE_TEXT_SUBTYPE);
  }

  // Reads a string as generalised UTF-8; lone_surrogate_message_ then holds
  // the message of its first lone surrogate, or nothing.
  std::string parse_string() {
    // Ordinary bytes are copied in runs, stopping at a quote, a backslash or a byte below 0x20. A
    // raw tab therefore fails with "Invalid control character at", while an unterminated string is
    // reported at its opening quote.
    const std::size_t begin = pos_;
    std::string out;
    lone_surrogate_message_.clear();
    ++pos_;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
             static_cast<unsigned char>(text_[run]) >= 0x20) {
        ++run;
      }
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail("Unterminated string starting at", begin);
      const char c = text_[pos_];
      if (c == '"') break;
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= text_.size()) fail("Unterminated string starting at", begin);
      const char escaped = text_[pos_ + 1];
      if (escaped == 'u') {
        append_generalised_utf8(out, parse_unicode_escape(pos_));
        continue;
      }
      const char* const from = "\"\\/bfnrt";
      const char* const to = "\"\\/\b\f\n\r\t";
      const char* found = std::strchr(from, escaped);
      // strchr matches the terminator when escaped is NUL, so that case is refused explicitly. Any
      // other unknown escape, such as "\x", fails at its backslash.
      if (escaped == '\0' || found == nullptr) fail("Invalid \\escape", pos_);
      out.push_back(to[found - from]);
      pos_ += 2;
    }
    ++pos_;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string lone_surrogate_message_;
  std::size_t counted_bytes_ = 0;
  std::size_t counted_chars_ = 0;
  std::size_t counted_line_ = 1;
  std::size_t counted_line_start_ = 0;
};

}  // namespace

// Checking the subtype keeps lone surrogate texts apart from big integers, which are also stored
// as binary values.
bool is_lone_surrogate_text(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == LONE_SURROGATE_TEXT_SUBTYPE;
}

namespace {

// The message and the text of a lone surrogate text, split at the NUL.
std::pair<std::string_view, std::string_view> lone_surrogate_parts(const Json& value) {
  const auto& bytes = value.get_binary();
  const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t nul = payload.find('\0');
  return {payload.substr(0, nul), payload.substr(nul + 1)};
}

}  // namespace

// For any value other than a string or lone surrogate text, get_ref throws nlohmann's type_error.
std::string_view generalised_utf8(const Json& text) {
  if (is_lone_surrogate_text(text)) return lone_surrogate_parts(text).second;
  return text.get_ref<const std::string&>();
}

std::string_view key_generalised_utf8(std::string_view key) {
  // An unmarked key is returned as it is. A marked key (mark, message, mark, text) yields the part
  // after the second mark.
  if (key.empty() || key.front() != LONE_SURROGATE_KEY_MARK) return key;
  return key.substr(key.find(LONE_SURROGATE_KEY_MARK, 1) + 1);
}

void check_readable_key(std::string_view key) {
  if (key.empty() || key.front() != LONE_SURROGATE_KEY_MARK) return;
  // The ValueError message is the part between the two marks.
  throw ValueError(std::string(key.substr(1, key.find(LONE_SURROGATE_KEY_MARK, 1) - 1)));
}

// The walk is depth-first and checks each key before its value, so the first lone surrogate in
// document order is the one raised.
void check_readable(const Json& value) {
  if (is_lone_surrogate_text(value)) {
    throw ValueError(std::string(lone_surrogate_parts(value).first));
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      check_readable_key(key);
      check_readable(member);
    }
  } else if (value.is_array()) {
    for (const Json& item : value) check_readable(item);
  }
}

// An open-addressing table of member positions by key, for objects past a
// few members (a linear search finds those quickly enough): no allocation per
// member, and the hash of every key kept to compare and to grow without
// hashing again.
struct ObjectBuilder::Index {
  // The index is built when the eighth member is added. EMPTY can be 0 because slots hold position
  // + 1.
  static constexpr std::size_t FROM_MEMBERS = 8;
  static constexpr std::size_t EMPTY = 0;

  // Hashes of the members' keys, by position.
  std::vector<std::size_t> hashes;
  // Position + 1 of a member, or EMPTY; a power of two long, at most half full.
  std::vector<std::size_t> slots;

  static std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The slot holding the member named `name`, or the empty slot where it goes.
  std::size_t& slot_for(std::size_t hash, std::string_view name, const Members& members) {
    // The slot count is a power of two, so the mask wraps the probe. Because the table is at most
    // half full, the probe always reaches an empty slot. Stored hashes are compared before the
    // keys.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::size_t at = slots[i];
      if (at == EMPTY ||
          (hashes[at - 1] == hash && key_generalised_utf8(members[at - 1].first) == name)) {
        return slots[i];
      }
    }
  }

  // Rebuilds the table from the stored hashes without rehashing any key. Each hash belongs to a
  // distinct name, so no duplicates are placed.
  void place_all(std::size_t slot_count) {
    slots.assign(slot_count, EMPTY);
    const std::size_t mask = slot_count - 1;
    for (std::size_t position = 0; position < hashes.size(); ++position) {
      std::size_t i = hashes[position] & mask;
      while (slots[i] != EMPTY) i = (i + 1) & mask;
      slots[i] = position + 1;
    }
  }
};

ObjectBuilder::ObjectBuilder() = default;
ObjectBuilder::~ObjectBuilder() = default;

// Before the index exists, a repeated name is found by linear search and its value replaced in
// place.
void ObjectBuilder::add(std::string key, Json value) {
  const std::string_view name = key_generalised_utf8(key);
  if (!index_) {
    for (auto& member : members_) {
      if (key_generalised_utf8(member.first) == name) {
        member.second = std::move(value);
        return;
      }
    }
    members_.emplace_back(std::move(key), std::move(value));
    if (members_.size() == Index::FROM_MEMBERS) {
      index_ = std::make_unique<Index>();
      for (const auto& member : members_) {
        index_->hashes.push_back(Index::hash_of(key_generalised_utf8(member.first)));
      }
      // 32 slots for 8 members leaves the table a quarter full.
      index_->place_all(4 * Index::FROM_MEMBERS);
    }
    return;
  }
  const std::size_t hash = Index::hash_of(name);
  std::size_t& slot = index_->slot_for(hash, name, members_);
  if (slot != Index::EMPTY) {
    members_[slot - 1].second = std::move(value);
    return;
  }
  // The empty slot is filled through the reference before members_ grows, so the hash and member
  // at the same position stay aligned.
  slot = members_.size() + 1;
  index_->hashes.push_back(hash);
  members_.emplace_back(std::move(key), std::move(value));
  // The table doubles once it is more than half full: adding the 17th member grows 32 slots to 64.
  if (2 * members_.size() > index_->slots.size()) index_->place_all(2 * index_->slots.size());
}

Json ObjectBuilder::take() {
  // The index points into members_, so it is dropped before the members are moved out.
  index_.reset();
  // One allocation of the exact size, keys and values moved.
  Json object(Json::object_t(std::make_move_iterator(members_.begin()),
                             std::make_move_iterator(members_.end())));
  members_.clear();
  return object;
}

// Stores the decimal text's bytes unchanged, with BIG_INTEGER_SUBTYPE to tell it apart.
Json big_integer(std::string_view decimal_text) {
  return Json::binary(Json::binary_t::container_type(decimal_text.begin(), decimal_text.end()),
                      BIG_INTEGER_SUBTYPE);
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

std::string big_integer_text(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
}

Json parse_json(std::string_view utf8_text) {
  // decode_utf8 is called only to borrow its error message. If it somehow does not throw, the
  // generic message follows.
  if (!is_valid_utf8(utf8_text)) {
    try {
      decode_utf8(utf8_text);
    } catch (const ValueError& error) {
      throw ValueError(std::string("JSON text is not valid UTF-8: ") + error.what());
    }
    throw ValueError("JSON text is not valid UTF-8");
  }
  return parse_valid_utf8_json(utf8_text);
}

Json parse_valid_utf8_json(std::string_view utf8_text) {
  // A UTF-8 BOM is refused at char 0 with json.loads' message rather than skipped.
  if (utf8_text.starts_with("\xEF\xBB\xBF")) {
    const std::string msg = "Unexpected UTF-8 BOM (decode using utf-8-sig)";
    throw JSONDecodeError(msg + ": line 1 column 1 (char 0)", msg, std::string(utf8_text), 0);
  }
  return JsonParser(utf8_text).parse_document();
}

}  // namespace velmora::common
