/*
 * Lowers UTF-32 text by Python's str.lower rules, using two generated sorted tables. append_lower
 * maps ASCII directly and looks up other code points in LOWER_CASES by binary search, writing one
 * or two code points. python_str_lower applies the final-sigma rule only when a capital sigma
 * occurs. In that case is_final_sigma scans left and right past case-ignorable characters, using
 * CASE_CONTEXT_RUNS, to check that a cased character comes before the sigma and none comes after
 * it.
 */
#include "src/common/unicode_lower.h"

#include <algorithm>
#include <iterator>

namespace velmora::common {
namespace {

// A code point and its lowercase form; second is 0 when the form is a single code point.
struct LowerCase {
  char32_t code;
  char32_t first;
  char32_t second;
};

constexpr LowerCase LOWER_CASES[] = {
#include "src/common/unicode_lower_table.inc"
};

enum CaseContext { NEITHER, CASE_IGNORABLE, CASED };

// A range from first to last inclusive sharing one context; the runs must be sorted by first for
// the binary search.
struct CaseContextRun {
  char32_t first;
  char32_t last;
  CaseContext context;
};

constexpr CaseContextRun CASE_CONTEXT_RUNS[] = {
#include "src/common/unicode_case_context_table.inc"
};

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t FINAL_SIGMA = 0x3C2;

CaseContext case_context(char32_t c) {
  const auto* after =
      std::upper_bound(std::begin(CASE_CONTEXT_RUNS), std::end(CASE_CONTEXT_RUNS), c,
                       [](char32_t code, const CaseContextRun& run) { return code < run.first; });
  // upper_bound finds the first run starting after c, so only the run before it can hold c; with
  // no run before, or c past that run's last, the result is NEITHER.
  if (after == std::begin(CASE_CONTEXT_RUNS) || c > after[-1].last) return NEITHER;
  return after[-1].context;
}

// The first character from `i` on in steps of `step` that is not
// case-ignorable: whether it is cased; false when the text ends first.
bool cased_beyond(std::u32string_view text, std::ptrdiff_t i, std::ptrdiff_t step) {
  // The index is signed so that stepping left from 0 reaches -1 and ends the loop instead of
  // wrapping around.
  for (; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
    const CaseContext context = case_context(text[static_cast<std::size_t>(i)]);
    if (context != CASE_IGNORABLE) return context == CASED;
  }
  return false;
}

void append_lower(char32_t c, std::u32string& lowered) {
  if (c < 0x80) {
    lowered.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
    return;
  }
  const auto found =
      std::lower_bound(std::begin(LOWER_CASES), std::end(LOWER_CASES), c,
                       [](const LowerCase& entry, char32_t code) { return entry.code < code; });
  // Code points missing from the table are their own lowercase.
  if (found == std::end(LOWER_CASES) || found->code != c) {
    lowered.push_back(c);
    return;
  }
  lowered.push_back(found->first);
  if (found->second != 0) lowered.push_back(found->second);
}

}  // namespace

std::u32string python_lower(std::u32string_view text) {
  std::u32string lowered;
  lowered.reserve(text.size());
  for (const char32_t c : text) append_lower(c, lowered);
  return lowered;
}

bool is_final_sigma(std::u32string_view text, std::size_t i) {
  const auto at = static_cast<std::ptrdiff_t>(i);
  // For U+0391 followed by U+03A3 at index 1, the left scan finds a cased letter and the right
  // scan hits the end, so the sigma takes the final form.
  return cased_beyond(text, at - 1, -1) && !cased_beyond(text, at + 1, 1);
}

std::u32string python_str_lower(std::u32string_view text) {
  // Without a capital sigma the context rule cannot apply, so the plain mapping is enough.
  if (text.find(CAPITAL_SIGMA) == std::u32string_view::npos) return python_lower(text);
  std::u32string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == CAPITAL_SIGMA && is_final_sigma(text, i)) {
      lowered.push_back(FINAL_SIGMA);
    } else {
      append_lower(text[i], lowered);
    }
  }
  return lowered;
}

}  // namespace velmora::common
