#include "src/common/unicode_lower.h"

#include <algorithm>
#include <iterator>

namespace velmora::common {
namespace {

struct LowerCase {
  char32_t code;
  char32_t first;
  char32_t second;
};

constexpr LowerCase LOWER_CASES[] = {
#include "src/common/unicode_lower_table.inc"
};

}  // namespace

std::u32string python_lower(std::u32string_view text) {
  std::u32string lowered;
  lowered.reserve(text.size());
  for (const char32_t c : text) {
    if (c < 0x80) {
      lowered.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
      continue;
    }
    const auto found =
        std::lower_bound(std::begin(LOWER_CASES), std::end(LOWER_CASES), c,
                         [](const LowerCase& entry, char32_t code) { return entry.code < code; });
    if (found == std::end(LOWER_CASES) || found->code != c) {
      lowered.push_back(c);
      continue;
    }
    lowered.push_back(found->first);
    if (found->second != 0) lowered.push_back(found->second);
  }
  return lowered;
}

}  // namespace velmora::common
