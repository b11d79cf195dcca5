#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Subtitle files (SubRip and WebVTT) from timed texts. Every length counts
// code points, so no line or cue ever ends inside a UTF-8 sequence.
namespace velmora::subtitles {

// The longest line and the most lines one cue shows on screen.
inline constexpr std::size_t SUBTITLE_LINE_CHARS = 42;
inline constexpr std::size_t SUBTITLE_MAX_LINES = 2;

// A stretch of text on screen from start_seconds to end_seconds.
struct SubtitleCue {
  double start_seconds;
  double end_seconds;
  std::u32string text;
};

// When one character of a text is spoken.
struct TimedCharacter {
  char32_t character;
  double start_seconds;
  double end_seconds;
};

// A cue as it is written: at most SUBTITLE_MAX_LINES lines of at most
// SUBTITLE_LINE_CHARS code points (a longer run without a break opportunity
// is cut hard at that length).
struct CueLines {
  double start_seconds;
  double end_seconds;
  std::vector<std::u32string> lines;
};

enum class SubtitleFormat { srt, webvtt };

// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT): `seconds` rounded to
// the nearest millisecond; a negative or NaN time is 0, the hours grow past
// two digits for very long times.
std::string subtitle_timestamp(double seconds, SubtitleFormat format);

// Wraps `text` into lines of at most `line_chars` code points. Every run of
// white space (line breaks included, which would end a cue early) becomes one
// space; lines break at spaces, after a comma or sentence mark where that
// keeps the line at least half full, and between CJK characters, which have
// no spaces; closing marks never start a line and opening ones never end it.
// A `line_chars` of 0 counts as 1.
std::vector<std::u32string> wrap_subtitle_lines(std::u32string_view text,
                                                std::size_t line_chars = SUBTITLE_LINE_CHARS);

// Cuts a whole-text segment into cues: after sentence marks (CJK 。！？；… at
// once; ASCII . ! ? ; only before a space or the end, so 3.14 stays whole),
// then pieces longer than `cue_chars` where wrap_subtitle_lines would break
// them. `characters` are the text's spoken characters in order (punctuation
// and spaces have none); a cue runs from its first character's start to its
// last one's end, and a piece with no timed character joins the cue before it
// (the first such piece, the cue after it). Without any timed character the
// whole text is one cue from `start_seconds` to `end_seconds`.
std::vector<SubtitleCue> cut_timed_text(std::u32string_view text,
                                        const std::vector<TimedCharacter>& characters,
                                        double start_seconds, double end_seconds,
                                        std::size_t cue_chars = SUBTITLE_LINE_CHARS);

// Cues that follow one another, as chunks of audio joined in order: cue i
// lasts frames[i] / sample_rate seconds and starts where cue i-1 ended
// (times come from the running frame count, so they do not drift). Throws
// ValueError for a sample rate of 0 or less and for texts and frame counts of
// different number.
std::vector<SubtitleCue> consecutive_cues(const std::vector<std::u32string>& texts,
                                          const std::vector<std::int64_t>& frames,
                                          std::int64_t sample_rate);

// The cues as written: each wrapped by wrap_subtitle_lines; a cue of more
// than SUBTITLE_MAX_LINES lines becomes several cues whose times divide its
// span in proportion to their characters. Cues with no visible text are left
// out; an end before the start is taken as the start.
std::vector<CueLines> lay_out_cues(const std::vector<SubtitleCue>& cues);

// The UTF-8 text of a SubRip or WebVTT file holding `cues`, lines ended by
// `newline`. WebVTT cue text has &, < and > escaped, as its markup needs.
std::string subtitle_text(const std::vector<SubtitleCue>& cues, SubtitleFormat format,
                          std::string_view newline = "\n");

// Writes subtitle_text(cues, format) at `path` with the platform's line
// separator, after creating its folder chain, replacing an existing file
// atomically (write_file_atomically). Throws FileNotFoundError or OSError
// naming the path or folder.
void write_subtitles(const std::filesystem::path& path, const std::vector<SubtitleCue>& cues,
                     SubtitleFormat format);

}  // namespace velmora::subtitles
