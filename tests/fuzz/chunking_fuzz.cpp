// Text chunking: for any text and maximum, the cutting and merging keep
// every non-space character in order, give non-empty stripped chunks of at
// most the maximum plus two (an ellipsis pair), and refuse a maximum below 1.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"
#include "src/cadence_runner/chunking.h"
#include "tests/fuzz/fuzz_check.h"

namespace cadence = velmora::cadence_runner;
namespace common = velmora::common;

namespace {

using Chunks = std::vector<std::u32string>;

constexpr std::int64_t HUGE_MAX = std::numeric_limits<std::int64_t>::max();

// The text without white space: what must survive every cut and merge.
std::u32string visible(std::u32string_view text) {
  std::u32string out;
  for (const char32_t c : text) {
    if (!common::is_python_whitespace(c)) out.push_back(c);
  }
  return out;
}

std::u32string visible(const Chunks& chunks) {
  std::u32string out;
  for (const auto& chunk : chunks) out += visible(chunk);
  return out;
}

bool is_stripped(std::u32string_view text) {
  return !text.empty() && common::strip(text).size() == text.size();
}

// A piece is at most max_chars long, one more when cut after a mark, and
// two more only when it ends with an ellipsis pair.
void check_pieces(const Chunks& pieces, std::int64_t max_chars) {
  for (const auto& piece : pieces) {
    FUZZ_CHECK(is_stripped(piece));
    const std::uint64_t limit = static_cast<std::uint64_t>(max_chars);
    if (piece.size() > limit + 1) {
      FUZZ_CHECK(piece.size() == limit + 2 && piece.ends_with(cadence::ELLIPSIS_PAIR));
    }
  }
}

void check_split(std::u32string_view chunk, std::int64_t max_chars) {
  const Chunks pieces = cadence::split_synthesis_chunk_by_length(chunk, max_chars);
  if (chunk.size() <= static_cast<std::uint64_t>(max_chars)) {
    FUZZ_CHECK(pieces.size() == 1 && pieces[0] == chunk);
    return;
  }
  check_pieces(pieces, max_chars);
  FUZZ_CHECK(visible(pieces) == visible(chunk));
}

void check_natural_split(std::u32string_view chunk, std::int64_t max_chars,
                         std::u32string_view punctuation) {
  const std::int64_t index = cadence::natural_split_index(chunk, max_chars, punctuation);
  if (index < 0) {
    FUZZ_CHECK(index == -1);
    return;
  }
  const auto at = static_cast<std::size_t>(index);
  FUZZ_CHECK(at < chunk.size() && index - 1 <= max_chars);
  const bool mark = punctuation.find(chunk[at]) != std::u32string_view::npos && index <= max_chars;
  const bool after_pair = at >= 1 && chunk.substr(at - 1, 2) == cadence::ELLIPSIS_PAIR;
  FUZZ_CHECK(mark || after_pair);
}

template <class Call>
void check_refused(Call call) {
  try {
    call();
  } catch (const common::ValueError&) {
    return;
  }
  FUZZ_CHECK(!"a maximum below 1 was accepted");
}

std::int64_t pick_max(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return HUGE_MAX;
    case 1:
      return input.ConsumeIntegral<std::int64_t>();
    default:
      return input.ConsumeIntegralInRange<std::int64_t>(1, 80);
  }
}

std::optional<std::int64_t> pick_min(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return std::nullopt;
    case 1:
      return input.ConsumeIntegral<std::int64_t>();
    default:
      return input.ConsumeIntegralInRange<std::int64_t>(-3, 150);
  }
}

// The chunks are the text's NUL-separated pieces; bytes that are not UTF-8
// come out as lone surrogates, as Python's "surrogateescape" keeps them.
Chunks chunks_of(std::string_view text) {
  Chunks chunks(1);
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\0') {
      chunks.emplace_back();
      ++pos;
      continue;
    }
    chunks.back().push_back(common::next_code_point(text, pos));
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::int64_t max_chars = pick_max(input);
  const std::optional<std::int64_t> min_chars = pick_min(input);
  const std::u32string prompt(input.ConsumeIntegralInRange<std::size_t>(0, 200), U'p');
  const Chunks chunks = chunks_of(input.ConsumeRemainingBytesAsString());

  if (max_chars < 1) {
    check_refused([&] { cadence::split_synthesis_chunk_by_length(chunks[0], max_chars); });
    check_refused(
        [&] { cadence::merge_short_synthesis_chunks(chunks, prompt, min_chars, max_chars); });
    check_refused([&] { cadence::repair_bad_synthesis_chunk_boundaries(chunks, max_chars); });
    return 0;
  }
  for (const auto& chunk : chunks) {
    check_split(chunk, max_chars);
    check_natural_split(chunk, max_chars, cadence::STRONG_PUNCTUATION);
    check_natural_split(chunk, max_chars, cadence::WEAK_PUNCTUATION);
  }
  const Chunks merged = cadence::merge_short_synthesis_chunks(chunks, prompt, min_chars, max_chars);
  check_pieces(merged, max_chars);
  FUZZ_CHECK(visible(merged) == visible(chunks));
  return 0;
}
