#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::common {

// Python's str.lower() code point by code point (U+0130 becomes two code
// points), from the Unicode database of scripts/gen_unicode_lower.py. The
// one context rule of str.lower(), a final capital sigma becoming U+03C2, is
// not applied: every U+03A3 becomes U+03C3.
std::u32string python_lower(std::u32string_view text);

// Whether the capital sigma at text[i] becomes the final form U+03C2 under
// str.lower(): a cased letter comes before it and none after it, where
// case-ignorable characters (apostrophes, periods, combining marks, ...) are
// skipped on both sides.
bool is_final_sigma(std::u32string_view text, std::size_t i);

// Python's str.lower() in full: python_lower with the final-sigma rule.
std::u32string python_str_lower(std::u32string_view text);

}  // namespace velmora::common
