#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::common {

// Decodes strict UTF-8 as Python's "utf-8" codec does (no overlong forms, no
// surrogates, nothing above U+10FFFF). Throws ValueError on invalid input,
// naming the byte offset.
std::u32string decode_utf8(std::string_view text);

// Encodes code points as UTF-8. Throws ValueError, naming the code point, for a
// surrogate or a value past U+10FFFF, as Python's strict encoder refuses them.
std::string encode_utf8(std::u32string_view text);

// Appends the UTF-8 bytes of `c`, any value below U+110000; a surrogate gets
// its three-byte form (generalised UTF-8), so callers wanting strict UTF-8
// refuse surrogates first, as encode_utf8 does.
void append_generalised_utf8(std::string& out, char32_t c);

// False when encode_utf8 would refuse a code point of `text` (a surrogate or a
// value past U+10FFFF).
bool all_encodable(std::u32string_view text);

// UTF-8 to UTF-16 (surrogate pairs above U+FFFF), for the wide Windows API.
// Throws ValueError for invalid UTF-8.
std::u16string utf8_to_utf16(std::string_view utf8_text);

// UTF-16 from the wide Windows API to UTF-8, strictly: a lone surrogate (which
// Windows allows in names and command lines) throws ValueError instead of
// becoming U+FFFD, which could make a path name a different file.
std::string utf16_to_utf8(std::u16string_view utf16_text);

// Decodes the code point at byte `pos` of `text` and advances `pos` past it. A
// byte that does not start well-formed UTF-8 comes out alone as U+DC80..U+DCFF,
// as Python's "surrogateescape" error handler keeps undecodable bytes.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Where and why Python's strict "utf-8" codec refuses a text: the byte range
// [start, end) it names and its reason ("invalid start byte", "invalid
// continuation byte" or "unexpected end of data").
struct Utf8DecodeFailure {
  std::size_t start;
  std::size_t end;
  const char* reason;
};

// The first failure Python's codec reports for `text`, or nothing when it is
// valid UTF-8.
std::optional<Utf8DecodeFailure> utf8_decode_failure(std::string_view text);

// True when `text` is valid UTF-8 by the rules of decode_utf8.
bool is_valid_utf8(std::string_view text);

// Number of Unicode code points in valid UTF-8 text (Python's len()).
std::size_t code_point_count(std::string_view utf8_text);

// Python's str.isspace() for one character: general category Zs, or
// bidirectional class WS, B or S.
bool is_python_whitespace(char32_t c);

// Python's str.strip() with no argument.
std::u32string_view strip(std::u32string_view text);

}  // namespace velmora::common
