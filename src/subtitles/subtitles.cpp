#include "src/subtitles/subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/unicode_text.h"
#include "src/platform/console.h"

namespace velmora::subtitles {
namespace {

// Marks that end a sentence wherever they stand.
constexpr std::u32string_view CJK_SENTENCE_MARKS = U"\u3002\uFF01\uFF1F\uFF1B\u2026\uFF0E\uFF61";
// Marks that end a sentence only before a space, the end or CJK text.
constexpr std::u32string_view ASCII_SENTENCE_MARKS = U".!?;";
// A line or cue is best cut right after one of these.
constexpr std::u32string_view PAUSE_MARKS =
    U"\u3002\uFF01\uFF1F\uFF1B\u2026\uFF0E\uFF0C\u3001\uFF1A.!?;,:";
// Closing marks stay with what they close: never at the start of a line.
constexpr std::u32string_view CLOSING_MARKS =
    U"\uFF09\u300D\u300F\u3011\u3015\u300B\u3009\u3017\u3019\u301B\u301E\u301F\u2019\u201D"
    U")]}\"'";
constexpr std::u32string_view NO_LINE_START =
    U"\u3001\u3002\uFF0C\uFF0E\uFF1A\uFF1B\uFF01\uFF1F\u2026\u2025\u30FC\u3005\u309B\u309C"
    U"\u309D\u309E\u30FD\u30FE\u3041\u3043\u3045\u3047\u3049\u3063\u3083\u3085\u3087\u308E"
    U"\u30A1\u30A3\u30A5\u30A7\u30A9\u30C3\u30E3\u30E5\u30E7\u30EE\u30F5\u30F6,.:;!?%";
// Opening marks stay with what they open: never at the end of a line.
constexpr std::u32string_view NO_LINE_END =
    U"\uFF08\u300C\u300E\u3010\u3014\u300A\u3008\u3016\u3018\u301A\u301D\u2018\u201C([{";

bool is_one_of(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

// Scripts written without spaces (CJK ideographs, kana, CJK and fullwidth
// punctuation), between whose characters a line may break.
bool is_wide(char32_t c) {
  return (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Characters drawn onto the one before them (accents, variation selectors,
// joiners, skin tones): a hard cut must not part them from it.
bool is_attached(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Every run of white space as one space, none at either end.
std::u32string collapse_whitespace(std::u32string_view text) {
  std::u32string out;
  bool in_space = false;
  for (const char32_t c : text) {
    if (common::is_python_whitespace(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(U' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

// Whether a line of collapsed text `t` may end before index i (0 < i < size).
bool can_break_before(std::u32string_view t, std::size_t i) {
  if (t[i] == U' ' || t[i - 1] == U' ') return true;
  if (is_one_of(t[i], NO_LINE_START) || is_one_of(t[i], CLOSING_MARKS)) return false;
  if (is_one_of(t[i - 1], NO_LINE_END)) return false;
  return is_wide(t[i - 1]) || is_wide(t[i]);
}

bool ends_after_pause(std::u32string_view t, std::size_t i) {
  std::size_t last = i;
  while (last > 0 && t[last - 1] == U' ') --last;
  while (last > 1 && is_one_of(t[last - 1], CLOSING_MARKS)) --last;
  return last > 0 && is_one_of(t[last - 1], PAUSE_MARKS);
}

// Where the line of `t` starting at `start` ends, at most `max_chars` code
// points on: the rest when it fits, else the last break after a pause that
// keeps the line half full, else the last break, else a hard cut.
std::size_t line_end(std::u32string_view t, std::size_t start, std::size_t max_chars) {
  max_chars = std::max<std::size_t>(max_chars, 1);  // every line holds something
  if (t.size() - start <= max_chars) return t.size();
  const std::size_t limit = start + max_chars;
  std::optional<std::size_t> last_break;
  std::optional<std::size_t> last_pause;
  for (std::size_t i = start + 1; i <= limit; ++i) {
    if (!can_break_before(t, i)) continue;
    last_break = i;
    if (i - start >= (max_chars + 1) / 2 && ends_after_pause(t, i)) last_pause = i;
  }
  if (last_pause) return *last_pause;
  if (last_break) return *last_break;
  std::size_t cut = limit;
  while (cut > start + 1 && is_attached(t[cut])) --cut;
  return cut;
}

std::u32string_view trim_spaces(std::u32string_view text) {
  while (!text.empty() && text.front() == U' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == U' ') text.remove_suffix(1);
  return text;
}

// [begin, end) of a piece of the collapsed text.
using Range = std::pair<std::size_t, std::size_t>;

bool ends_sentence(std::u32string_view t, std::size_t i) {
  if (is_one_of(t[i], CJK_SENTENCE_MARKS)) return true;
  if (!is_one_of(t[i], ASCII_SENTENCE_MARKS)) return false;
  if (i + 1 == t.size()) return true;
  const char32_t next = t[i + 1];
  return next == U' ' || is_wide(next) || is_one_of(next, CLOSING_MARKS) ||
         is_one_of(next, ASCII_SENTENCE_MARKS);
}

// The sentences of `t`, each with its marks and closing quotes.
std::vector<Range> sentence_ranges(std::u32string_view t) {
  std::vector<Range> ranges;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!ends_sentence(t, i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < t.size() &&
           (is_one_of(t[end], CJK_SENTENCE_MARKS) || is_one_of(t[end], ASCII_SENTENCE_MARKS) ||
            is_one_of(t[end], CLOSING_MARKS))) {
      ++end;
    }
    ranges.emplace_back(start, end);
    start = end;
    while (start < t.size() && t[start] == U' ') ++start;
    i = start;
  }
  if (start < t.size()) ranges.emplace_back(start, t.size());
  return ranges;
}

// Sentences longer than `max_chars`, cut where a line would break.
std::vector<Range> cue_ranges(std::u32string_view t, std::size_t max_chars) {
  std::vector<Range> ranges;
  for (const auto& [begin, end] : sentence_ranges(t)) {
    const std::u32string_view sentence = t.substr(begin, end - begin);
    std::size_t start = 0;
    while (start < sentence.size()) {
      const std::size_t stop = line_end(sentence, start, max_chars);
      ranges.emplace_back(begin + start, begin + stop);
      start = stop;
      while (start < sentence.size() && sentence[start] == U' ') ++start;
    }
  }
  return ranges;
}

// For each position of `t`, the index of its timed character or none: the
// characters are matched to the text in order.
std::vector<std::optional<std::size_t>> character_positions(
    std::u32string_view t, const std::vector<TimedCharacter>& characters) {
  std::vector<std::optional<std::size_t>> positions(t.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < t.size() && next < characters.size(); ++i) {
    if (t[i] == characters[next].character) positions[i] = next++;
  }
  return positions;
}

std::string escape_webvtt(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string subtitle_timestamp(double seconds, SubtitleFormat format) {
  // Beyond this (about 285 years) the milliseconds would not fit 64 bits.
  constexpr double MAX_MILLISECONDS = 9.0e15;
  const double milliseconds = seconds > 0 ? std::min(seconds * 1000.0, MAX_MILLISECONDS) : 0.0;
  const long long total = std::llround(milliseconds);
  const char separator = format == SubtitleFormat::srt ? ',' : '.';
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total / 3600000,
                total / 60000 % 60, total / 1000 % 60, separator, total % 1000);
  return text;
}

std::vector<std::u32string> wrap_subtitle_lines(std::u32string_view text, std::size_t line_chars) {
  const std::u32string t = collapse_whitespace(text);
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (start < t.size()) {
    const std::size_t end = line_end(t, start, line_chars);
    const std::u32string_view line = trim_spaces(std::u32string_view(t).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end;
    while (start < t.size() && t[start] == U' ') ++start;
  }
  return lines;
}

std::vector<SubtitleCue> cut_timed_text(std::u32string_view text,
                                        const std::vector<TimedCharacter>& characters,
                                        double start_seconds, double end_seconds,
                                        std::size_t cue_chars) {
  const std::u32string t = collapse_whitespace(text);
  const std::u32string_view view = t;
  const auto positions = character_positions(t, characters);
  const auto text_of = [&](std::size_t begin, std::size_t end) {
    return std::u32string(trim_spaces(view.substr(begin, end - begin)));
  };
  std::vector<SubtitleCue> cues;
  // Untimed pieces before the first timed one wait to go in front of it.
  std::optional<std::size_t> waiting_begin;
  std::size_t last_cue_begin = 0;
  for (const auto& [begin, end] : cue_ranges(t, cue_chars)) {
    std::optional<std::size_t> first;
    std::optional<std::size_t> last;
    for (std::size_t i = begin; i < end; ++i) {
      if (!positions[i]) continue;
      if (!first) first = positions[i];
      last = positions[i];
    }
    if (first) {
      last_cue_begin = waiting_begin.value_or(begin);
      waiting_begin.reset();
      cues.push_back(SubtitleCue{characters[*first].start_seconds, characters[*last].end_seconds,
                                 text_of(last_cue_begin, end)});
    } else if (!cues.empty()) {
      cues.back().text = text_of(last_cue_begin, end);
    } else if (!waiting_begin) {
      waiting_begin = begin;
    }
  }
  if (cues.empty() && !t.empty()) cues.push_back(SubtitleCue{start_seconds, end_seconds, t});
  return cues;
}

std::vector<SubtitleCue> consecutive_cues(const std::vector<std::u32string>& texts,
                                          const std::vector<std::int64_t>& frames,
                                          std::int64_t sample_rate) {
  if (sample_rate <= 0) {
    throw common::ValueError("sample rate must be positive for subtitle times, got " +
                     std::to_string(sample_rate));
  }
  if (texts.size() != frames.size()) {
    throw common::ValueError("subtitle texts and audio lengths differ in number: " +
                     std::to_string(texts.size()) + " and " + std::to_string(frames.size()));
  }
  const auto rate = static_cast<double>(sample_rate);
  std::vector<SubtitleCue> cues;
  std::int64_t elapsed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::int64_t start = elapsed;
    elapsed += std::max<std::int64_t>(frames[i], 0);
    cues.push_back(SubtitleCue{static_cast<double>(start) / rate,
                               static_cast<double>(elapsed) / rate, texts[i]});
  }
  return cues;
}

std::vector<CueLines> lay_out_cues(const std::vector<SubtitleCue>& cues) {
  std::vector<CueLines> laid_out;
  for (const SubtitleCue& cue : cues) {
    std::vector<std::u32string> lines = wrap_subtitle_lines(cue.text);
    if (lines.empty()) continue;
    const double start = cue.start_seconds;
    const double end = std::max(cue.end_seconds, start);
    if (lines.size() <= SUBTITLE_MAX_LINES) {
      laid_out.push_back(CueLines{start, end, std::move(lines)});
      continue;
    }
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size();
    std::size_t before = 0;
    for (std::size_t first = 0; first < lines.size(); first += SUBTITLE_MAX_LINES) {
      const std::size_t stop = std::min(first + SUBTITLE_MAX_LINES, lines.size());
      CueLines part{start + (end - start) * static_cast<double>(before) / total, end, {}};
      for (std::size_t i = first; i < stop; ++i) {
        before += lines[i].size();
        part.lines.push_back(std::move(lines[i]));
      }
      // The last part ends exactly where the cue did.
      if (stop < lines.size()) {
        part.end_seconds = start + (end - start) * static_cast<double>(before) / total;
      }
      laid_out.push_back(std::move(part));
    }
  }
  return laid_out;
}

std::string subtitle_text(const std::vector<SubtitleCue>& cues, SubtitleFormat format,
                          std::string_view newline) {
  const bool webvtt = format == SubtitleFormat::webvtt;
  std::string out;
  if (webvtt) {
    out += "WEBVTT";
    out += newline;
  }
  std::size_t number = 0;
  for (const CueLines& cue : lay_out_cues(cues)) {
    // A blank line ends the header and every cue but the last.
    if (webvtt || number > 0) out += newline;
    ++number;
    if (!webvtt) {
      out += std::to_string(number);
      out += newline;
    }
    out += subtitle_timestamp(cue.start_seconds, format) + " --> " +
           subtitle_timestamp(cue.end_seconds, format);
    out += newline;
    for (const auto& line : cue.lines) {
      const std::string utf8 = common::encode_utf8(line);
      out += webvtt ? escape_webvtt(utf8) : utf8;
      out += newline;
    }
  }
  return out;
}

void write_subtitles(const std::filesystem::path& path, const std::vector<SubtitleCue>& cues,
                     SubtitleFormat format) {
  if (path.has_parent_path()) common::create_directories(path.parent_path());
  common::write_file_atomically(path, subtitle_text(cues, format, platform::platform_newline()));
}

}  // namespace velmora::subtitles
