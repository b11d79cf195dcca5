/*
 * Splits and merges synthesis text so that chunks fall between a minimum and a maximum length,
 * counted in code points. A chunk that is too long is cut at the last strong punctuation mark
 * inside its search window, else at a weak one, else hard at max_chars. ChunkMerger glues short
 * chunks onto their neighbours. merge_short_synthesis_chunks runs the whole path: it strips chunks
 * and drops empty ones, merges them, cuts any that are still too long, and finally joins a chunk
 * ending in an ideographic comma to the one after it. Each public function that takes a maximum
 * rejects one below 1.
 */
#include "src/cadence_runner/chunking.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"

namespace velmora::cadence_runner {
namespace {

using Chunks = std::vector<std::u32string>;
using common::strip;

// A maximum below 1 would make the cutting loop spin without progress.
void require_positive_max(std::int64_t value, const char* name) {
  if (value < 1) {
    throw common::ValueError(std::string(name) + " must be at least 1, got " +
                             std::to_string(value));
  }
}

// Callers have checked max_chars >= 1, so the conversion is exact.
std::size_t as_size(std::int64_t max_chars) { return static_cast<std::size_t>(max_chars); }

// How many leading characters a natural search examines: max_chars + 1, kept
// within the chunk and without overflowing for huge maxima.
std::size_t search_window(std::size_t length, std::int64_t max_chars) {
  // In cut_length the chunk is always longer than max_chars, so the window is max_chars + 1; with
  // max_chars 10, the marks at indices 0 to 10 are examined, and a mark at index 10 gives an
  // 11-character piece.
  return as_size(max_chars) >= length ? length : as_size(max_chars) + 1;
}

// natural_split_index without the argument checks.
std::int64_t find_natural_split(std::u32string_view chunk, std::int64_t max_chars,
                                std::u32string_view punctuation) {
  // The scan runs backward from the end of the window, so the last mark inside it wins.
  for (std::size_t i = search_window(chunk.size(), max_chars); i > 0; --i) {
    if (punctuation.find(chunk[i - 1]) == std::u32string_view::npos) continue;
    const std::size_t split_at = i - 1;
    // When the mark starts ELLIPSIS_PAIR, the returned index is one past the mark, so the piece
    // also keeps the character that follows it.
    if (chunk.substr(split_at, ELLIPSIS_PAIR.size()) == ELLIPSIS_PAIR) return std::int64_t(i);
    return std::int64_t(split_at);
  }
  // -1 means no mark was found; it is below every threshold, because max_chars / 2 is at least 0.
  return -1;
}

// With max_chars 40 the threshold is 20, unless SPLIT_INDEX_FLOOR is larger; a mark earlier than
// the threshold is not used, so no piece is cut very short.
std::int64_t accepted_cut_threshold(std::int64_t max_chars) {
  return std::max(SPLIT_INDEX_FLOOR, max_chars / 2);
}

// Length of the next piece to cut from `remaining`, which is longer than
// max_chars: through a strong mark, else a weak one, else exactly max_chars.
std::size_t cut_length(std::u32string_view remaining, std::int64_t max_chars) {
  const std::int64_t threshold = accepted_cut_threshold(max_chars);
  std::int64_t split_at = find_natural_split(remaining, max_chars, STRONG_PUNCTUATION);
  if (split_at < threshold) split_at = find_natural_split(remaining, max_chars, WEAK_PUNCTUATION);
  // The hard cut sets split_at to max_chars - 1, which makes the piece exactly max_chars long.
  if (split_at < threshold) split_at = max_chars - 1;
  return static_cast<std::size_t>(split_at) + 1;
}

void append_if_non_empty(std::u32string_view piece, Chunks& out) {
  if (!piece.empty()) out.emplace_back(piece);
}

// Appends the pieces of a chunk longer than max_chars. `remaining` is a view
// that moves forward, so each cut costs only its own piece, not the rest.
void append_cut_pieces(std::u32string_view chunk, std::int64_t max_chars, Chunks& out) {
  std::u32string_view remaining = chunk;
  // The loop always ends: split_at is at least the threshold, which is at least 0, so each cut
  // removes at least one character.
  while (remaining.size() > as_size(max_chars)) {
    const std::size_t cut = cut_length(remaining, max_chars);
    append_if_non_empty(strip(remaining.substr(0, cut)), out);
    // The rest is stripped, so leading whitespace never counts toward the next piece's length.
    remaining = strip(remaining.substr(cut));
  }
  append_if_non_empty(remaining, out);
}

// split_synthesis_chunk_by_length on an owned chunk, appending to `out`.
void append_split(std::u32string chunk, std::int64_t max_chars, Chunks& out) {
  // A chunk that fits is kept whole and is not stripped.
  if (chunk.size() <= as_size(max_chars)) {
    out.push_back(std::move(chunk));
  } else {
    append_cut_pieces(chunk, max_chars, out);
  }
}

Chunks split_each(Chunks entries, std::int64_t max_chars) {
  Chunks pieces;
  pieces.reserve(entries.size());
  for (std::u32string& entry : entries) append_split(std::move(entry), max_chars, pieces);
  return pieces;
}

bool ends_with_ideographic_comma(const std::u32string& chunk) {
  return !chunk.empty() && chunk.back() == IDEOGRAPHIC_COMMA;
}

Chunks repair_boundaries(Chunks chunks, std::int64_t max_chars) {
  Chunks repaired;
  repaired.reserve(chunks.size());
  for (std::size_t index = 0; index < chunks.size(); ++index) {
    // A chunk ending in the comma is joined only when a next chunk exists; the joined text is
    // split again and then skipped, so ["A、", "B", "C"] becomes "A、B" (cut if too long) followed
    // by "C".
    if (ends_with_ideographic_comma(chunks[index]) && index + 1 < chunks.size()) {
      std::u32string combined = std::move(chunks[index]) + chunks[index + 1];
      append_split(std::move(combined), max_chars, repaired);
      ++index;
    } else {
      repaired.push_back(std::move(chunks[index]));
    }
  }
  return repaired;
}

// The views point into `chunks`, which must outlive the returned vector.
std::vector<std::u32string_view> cleaned_chunks(const Chunks& chunks) {
  std::vector<std::u32string_view> cleaned;
  cleaned.reserve(chunks.size());
  for (const std::u32string& chunk : chunks) {
    const std::u32string_view stripped = strip(chunk);
    if (!stripped.empty()) cleaned.push_back(stripped);
  }
  return cleaned;
}

struct MergeLimits {
  std::int64_t min_chars;
  std::int64_t max_chars;
  bool enforce_max;
};

// Half the prompt length rounded up, but at least the floor.
std::int64_t derived_min_chars(std::size_t prompt_length) {
  // A prompt of 7 code points gives 4, unless MIN_CHUNK_CHARS_FLOOR is larger.
  return std::max(MIN_CHUNK_CHARS_FLOOR, static_cast<std::int64_t>((prompt_length + 1) / 2));
}

// min_chars > ENFORCE_MAX_FACTOR * max_chars, without overflowing the product.
bool exceeds_enforcement_bound(std::int64_t min_chars, std::int64_t max_chars) {
  constexpr std::int64_t LARGEST = std::numeric_limits<std::int64_t>::max();
  // The maximum is tested first so that the product cannot overflow; a max_chars too large to
  // multiply counts as not exceeding the bound.
  return max_chars <= LARGEST / ENFORCE_MAX_FACTOR && min_chars > max_chars * ENFORCE_MAX_FACTOR;
}

MergeLimits merge_limits(std::size_t prompt_length, std::optional<std::int64_t> min_chunk_chars,
                         std::int64_t max_chunk_chars) {
  std::int64_t min_chars = min_chunk_chars.value_or(0);
  // An absent value or 0 derives the minimum from the prompt length; a negative value is kept, and
  // then no chunk counts as short.
  if (min_chars == 0) min_chars = derived_min_chars(prompt_length);
  const bool enforce_max = exceeds_enforcement_bound(min_chars, max_chunk_chars);
  // When enforcement applies, the minimum is capped at the maximum, so gathering short text never
  // has to pass max_chars.
  if (enforce_max) min_chars = std::min(min_chars, max_chunk_chars);
  return {min_chars, max_chunk_chars, enforce_max};
}

// Glues short chunks into their neighbours. Text in pending_ always comes
// after every merged entry, which keeps the spoken order.
class ChunkMerger {
 public:
  explicit ChunkMerger(MergeLimits limits) : limits_(limits) {}

  void add(std::u32string_view chunk) {
    // If the waiting text plus the new chunk would pass the maximum, the waiting text is first
    // flushed as an entry of its own.
    if (limits_.enforce_max && over_max(pending_.size() + chunk.size())) flush_pending();
    if (limits_.enforce_max && over_max(chunk.size())) {
      flush_pending();
      // A chunk that alone exceeds the maximum is cut directly after the flush, so it stays behind
      // the earlier text.
      append_cut_pieces(chunk, limits_.max_chars, merged_);
    } else if (static_cast<std::int64_t>(chunk.size()) < limits_.min_chars) {
      add_short(chunk);
    } else {
      add_long(chunk);
    }
  }

  Chunks finish() && {
    if (!pending_.empty()) {
      // Leftover text grows the last entry when that is allowed, as in "hello world" plus "ok"
      // becoming "hello worldok"; otherwise it becomes an entry of its own.
      if (!can_grow_last_entry(pending_.size())) {
        merged_.push_back(std::move(pending_));
      } else {
        merged_.back() += pending_;
      }
    }
    return std::move(merged_);
  }

 private:
  bool over_max(std::size_t length) const { return length > as_size(limits_.max_chars); }

  bool can_grow_last_entry(std::size_t added) const {
    return !merged_.empty() && !(limits_.enforce_max && over_max(merged_.back().size() + added));
  }

  void flush_pending() {
    if (pending_.empty()) return;
    merged_.push_back(std::move(pending_));
    // The string is cleared after the move because a moved-from string has unspecified contents.
    pending_.clear();
  }

  // A short chunk must not jump ahead of text already waiting in pending_.
  void add_short(std::u32string_view chunk) {
    // A short chunk extends the last entry only when nothing is waiting in pending_.
    if (pending_.empty() && can_grow_last_entry(chunk.size())) {
      merged_.back() += chunk;
    } else {
      pending_ += chunk;
    }
  }

  void add_long(std::u32string_view chunk) {
    // Any waiting short text goes in front of the chunk, which keeps the spoken order.
    std::u32string text = std::move(pending_);
    pending_.clear();
    text += chunk;
    if (limits_.enforce_max) {
      append_split(std::move(text), limits_.max_chars, merged_);
    } else {
      merged_.push_back(std::move(text));
    }
  }

  MergeLimits limits_;
  Chunks merged_;
  std::u32string pending_;
};

}  // namespace

std::u32string prompt_text_for_cosyvoice3(std::u32string_view prompt_text) {
  // Text that already holds the marker is returned unchanged; any other text gets PROMPT_PREFIX in
  // front.
  if (prompt_text.find(END_OF_PROMPT_MARKER) != std::u32string_view::npos) {
    return std::u32string(prompt_text);
  }
  std::u32string prefixed(PROMPT_PREFIX);
  prefixed += prompt_text;
  return prefixed;
}

std::vector<std::u32string> merge_short_synthesis_chunks(
    const std::vector<std::u32string>& chunks, std::u32string_view prompt_text,
    std::optional<std::int64_t> min_chunk_chars, std::int64_t max_chunk_chars) {
  require_positive_max(max_chunk_chars, "max_chunk_chars");
  const std::vector<std::u32string_view> cleaned = cleaned_chunks(chunks);
  if (cleaned.empty()) return {};
  // A single chunk skips merging, even when it is short, and is only cut to length.
  if (cleaned.size() == 1) return split_synthesis_chunk_by_length(cleaned.front(), max_chunk_chars);

  ChunkMerger merger(merge_limits(prompt_text.size(), min_chunk_chars, max_chunk_chars));
  for (const std::u32string_view chunk : cleaned) merger.add(chunk);
  // split_each cuts any entries that are still over max_chars, which can happen when enforcement
  // was off.
  Chunks merged = split_each(std::move(merger).finish(), max_chunk_chars);
  // Boundary repair runs last, on the final pieces.
  return repair_boundaries(std::move(merged), max_chunk_chars);
}

std::vector<std::u32string> split_synthesis_chunk_by_length(std::u32string_view chunk,
                                                            std::int64_t max_chars) {
  require_positive_max(max_chars, "max_chars");
  Chunks parts;
  if (chunk.size() <= as_size(max_chars)) {
    parts.emplace_back(chunk);
  } else {
    append_cut_pieces(chunk, max_chars, parts);
  }
  return parts;
}

std::vector<std::u32string> repair_bad_synthesis_chunk_boundaries(
    const std::vector<std::u32string>& chunks, std::int64_t max_chars) {
  require_positive_max(max_chars, "max_chars");
  return repair_boundaries(chunks, max_chars);
}

std::int64_t natural_split_index(std::u32string_view chunk, std::int64_t max_chars,
                                 std::u32string_view punctuation) {
  require_positive_max(max_chars, "max_chars");
  // An empty set of marks would make every search return -1.
  if (punctuation.empty()) throw common::ValueError("punctuation must hold at least one mark");
  return find_natural_split(chunk, max_chars, punctuation);
}

}  // namespace velmora::cadence_runner
