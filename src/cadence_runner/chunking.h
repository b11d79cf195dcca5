#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Preparing the texts CosyVoice3 speaks: the prompt prefix and the cutting of
// the target text into synthesis chunks. All texts are code points and every
// length, index and limit counts code points.
namespace velmora::cadence_runner {

inline constexpr std::u32string_view PROMPT_PREFIX = U"You are a helpful assistant.<|endofprompt|>";
inline constexpr std::u32string_view END_OF_PROMPT_MARKER = U"<|endofprompt|>";

inline constexpr std::int64_t DEFAULT_MAX_CHUNK_CHARS = 60;
// The derived minimum chunk length is half the prompt length, rounded up, but
// never below this floor.
inline constexpr std::int64_t MIN_CHUNK_CHARS_FLOOR = 20;
// The maximum is enforced while merging only when the minimum exceeds this
// multiple of it.
inline constexpr std::int64_t ENFORCE_MAX_FACTOR = 2;

// Preferred cut points, then second-choice ones. The ASCII full stop and the
// ideographic comma are deliberately in neither set.
inline constexpr std::u32string_view STRONG_PUNCTUATION = U"。！？!?；;…";
inline constexpr std::u32string_view WEAK_PUNCTUATION = U"，,";
// A natural cut is accepted only at an index of at least the larger of this
// floor and half the maximum, truncated.
inline constexpr std::int64_t SPLIT_INDEX_FLOOR = 12;
// Never separated by a natural cut.
inline constexpr std::u32string_view ELLIPSIS_PAIR = U"……";
// A chunk ending with it is joined to the next chunk.
inline constexpr char32_t IDEOGRAPHIC_COMMA = U'、';

// Returns the prompt text unchanged when it already holds END_OF_PROMPT_MARKER
// anywhere, otherwise PROMPT_PREFIX followed directly by it.
std::u32string prompt_text_for_cosyvoice3(std::u32string_view prompt_text);

// Strips the pieces, drops empty ones, glues pieces shorter than the minimum
// into their neighbours (keeping text order), cuts entries to at most about
// max_chunk_chars and repairs boundaries after "、". The minimum is
// min_chunk_chars when given and non-zero (a negative value counts as given, so
// no piece is short), else the larger of 20 and half the prompt length rounded
// up; the prompt text is used only for its length. Every returned chunk is
// non-empty and stripped. Throws ValueError when max_chunk_chars is below 1.
//
// Merge order: short pieces that cannot join an earlier chunk wait in a
// pending prefix for the next long piece. A short piece joins the last merged
// chunk only while nothing is pending; otherwise it is added behind the pending
// text. Growing the last chunk while text is pending, as the rule "a short
// piece grows the last chunk" taken alone would do, would speak that piece
// before the pending text that precedes it, so the text order always wins.
std::vector<std::u32string> merge_short_synthesis_chunks(
    const std::vector<std::u32string>& chunks, std::u32string_view prompt_text,
    std::optional<std::int64_t> min_chunk_chars = std::nullopt,
    std::int64_t max_chunk_chars = DEFAULT_MAX_CHUNK_CHARS);

// Returns a chunk of at most max_chars unchanged as the only element; otherwise
// cuts it after the rightmost strong (else weak) punctuation mark at an index of
// at least the accepted-cut threshold, else after exactly max_chars, and
// returns the stripped non-empty pieces. A piece may exceed max_chars by one,
// or by two for an ellipsis pair. Throws ValueError when max_chars is below 1.
std::vector<std::u32string> split_synthesis_chunk_by_length(std::u32string_view chunk,
                                                            std::int64_t max_chars);

// Joins each chunk ending in "、" with the chunk after it and re-cuts the pair
// with split_synthesis_chunk_by_length; other chunks pass unchanged. Throws
// ValueError when max_chars is below 1.
std::vector<std::u32string> repair_bad_synthesis_chunk_boundaries(
    const std::vector<std::u32string>& chunks, std::int64_t max_chars);

// Index of the rightmost mark of `punctuation` among the first max_chars + 1
// characters of the chunk, moved one on when an ellipsis pair starts there;
// -1 when there is none. Throws ValueError when max_chars is below 1 or
// `punctuation` is empty.
std::int64_t natural_split_index(std::u32string_view chunk, std::int64_t max_chars,
                                 std::u32string_view punctuation);

}  // namespace velmora::cadence_runner
