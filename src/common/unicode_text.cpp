#include "src/common/unicode_text.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "src/common/errors.h"

namespace velmora::common {
namespace {

constexpr std::size_t NO_INVALID_BYTE = std::string::npos;

bool is_encodable(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `pos` (1 to 4), or 0 when
// the bytes there do not start one. The second byte's range depends on the
// lead byte: that is what rules out overlong forms, surrogates and values
// above U+10FFFF, exactly as the well-formed byte sequence table does.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - pos < length) return 0;
  const auto second = static_cast<unsigned char>(text[pos + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return 0;
  }
  return length;
}

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) {
  static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = static_cast<unsigned char>(text[pos]) & LEAD_MASK[length];
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return value;
}

// Offset of the first byte that does not start a well-formed sequence (the
// position Python reports as the error's start), or NO_INVALID_BYTE.
std::size_t first_invalid_byte(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, most of a request, are passed over eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return NO_INVALID_BYTE;
}

[[noreturn]] void throw_invalid_utf8(std::size_t pos) {
  throw ValueError("invalid UTF-8 at byte " + std::to_string(pos));
}

std::string hex_code_point(char32_t c) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  std::string digits;
  for (auto value = static_cast<std::uint32_t>(c); value != 0 || digits.size() < 4; value >>= 4) {
    digits.insert(digits.begin(), HEX_DIGITS[value & 0xF]);
  }
  return "U+" + digits;
}

void append_code_unit_pair(std::u16string& out, char32_t c) {
  const char32_t offset = c - 0x10000;
  out += static_cast<char16_t>(0xD800 + (offset >> 10));
  out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string decoded;
  decoded.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) throw_invalid_utf8(pos);
    decoded.push_back(code_point_at(text, pos, length));
    pos += length;
  }
  return decoded;
}

void append_generalised_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One pass without an early exit, which the compiler turns into vector code:
// texts that cross the Python binding are checked whole on every call.
bool all_encodable(std::u32string_view text) {
  std::uint32_t refused = 0;
  for (const char32_t c : text) {
    const std::uint32_t value = c;
    // U+D800..U+DFFF are exactly the values whose bits above the lowest 11 are 0x1B.
    refused |= static_cast<std::uint32_t>((value >> 11) == 0x1Bu) |
               static_cast<std::uint32_t>(value > 0x10FFFFu);
  }
  return refused == 0;
}

// Like Python's strict encoder, refuses surrogates and values past U+10FFFF
// with a ValueError rather than writing bytes no decoder accepts.
std::string encode_utf8(std::u32string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char32_t c : text) {
    if (!is_encodable(c)) {
      throw ValueError("cannot encode code point " + hex_code_point(c) + " as UTF-8");
    }
    append_generalised_utf8(encoded, c);
  }
  return encoded;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t length = sequence_length(text, pos);
  if (length == 0) return 0xDC00 + static_cast<unsigned char>(text[pos++]);
  const char32_t c = code_point_at(text, pos, length);
  pos += length;
  return c;
}

// CPython's decoder checks the bytes of a sequence in order and stops at the
// first that cannot continue it, so the range covers the acceptable prefix.
std::optional<Utf8DecodeFailure> utf8_decode_failure(std::string_view text) {
  const std::size_t start = first_invalid_byte(text);
  if (start == NO_INVALID_BYTE) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[start]);
  if (lead < 0xC2 || lead > 0xF4) return Utf8DecodeFailure{start, start + 1, "invalid start byte"};
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (std::size_t k = 1; k < length; ++k) {
    if (start + k >= text.size()) {
      return Utf8DecodeFailure{start, text.size(), "unexpected end of data"};
    }
    const auto byte = static_cast<unsigned char>(text[start + k]);
    // The second byte rules out overlong forms, surrogates and values past U+10FFFF.
    bool fits = is_continuation(byte);
    if (k == 1 && lead == 0xE0) fits = fits && byte >= 0xA0;
    if (k == 1 && lead == 0xED) fits = fits && byte < 0xA0;
    if (k == 1 && lead == 0xF0) fits = fits && byte >= 0x90;
    if (k == 1 && lead == 0xF4) fits = fits && byte < 0x90;
    if (!fits) return Utf8DecodeFailure{start, start + k, "invalid continuation byte"};
  }
  return Utf8DecodeFailure{start, start + 1, "invalid start byte"};
}

bool is_valid_utf8(std::string_view text) { return first_invalid_byte(text) == NO_INVALID_BYTE; }

// Invalid input throws the same ValueError as decode_utf8.
std::size_t code_point_count(std::string_view utf8_text) {
  const std::size_t invalid = first_invalid_byte(utf8_text);
  if (invalid != NO_INVALID_BYTE) throw_invalid_utf8(invalid);
  std::size_t count = 0;
  for (const char byte : utf8_text) {
    if (!is_continuation(static_cast<unsigned char>(byte))) ++count;
  }
  return count;
}

bool is_python_whitespace(char32_t c) {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::u32string_view strip(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_python_whitespace(text[begin])) ++begin;
  while (end > begin && is_python_whitespace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::u16string utf8_to_utf16(std::string_view utf8_text) {
  std::u16string out;
  out.reserve(utf8_text.size());
  for (const char32_t c : decode_utf8(utf8_text)) {
    if (c >= 0x10000) {
      append_code_unit_pair(out, c);
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16_text) {
  std::u32string code_points;
  code_points.reserve(utf16_text.size());
  for (std::size_t i = 0; i < utf16_text.size(); ++i) {
    const char32_t unit = utf16_text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < utf16_text.size() && utf16_text[i + 1] >= 0xDC00 &&
        utf16_text[i + 1] <= 0xDFFF) {
      code_points += 0x10000 + ((unit - 0xD800) << 10) + (utf16_text[i + 1] - 0xDC00);
      ++i;
    } else if (high || low) {
      throw ValueError("lone surrogate " + hex_code_point(unit) + " at position " +
                       std::to_string(i) + " is not valid Unicode text");
    } else {
      code_points += unit;
    }
  }
  return encode_utf8(code_points);
}

}  // namespace velmora::common
