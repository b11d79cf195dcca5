#pragma once

#include <string>
#include <string_view>

namespace velmora::common {

// Python's str.lower() code point by code point (U+0130 becomes two code
// points), from the Unicode database of scripts/gen_unicode_lower.py. The
// one context rule of str.lower(), a final capital sigma becoming U+03C2, is
// not applied: every U+03A3 becomes U+03C3.
std::u32string python_lower(std::u32string_view text);

}  // namespace velmora::common
