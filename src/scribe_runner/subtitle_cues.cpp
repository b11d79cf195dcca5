/*
 * Turns recognized segments into subtitle cues, keeping segment order. A segment without words
 * passes through as one cue. For a segment with words, each word becomes a timed character, and
 * cut_timed_text cuts the text into cues timed by those words.
 */
#include "src/scribe_runner/subtitle_cues.h"

namespace velmora::scribe_runner {

std::vector<subtitles::SubtitleCue> subtitle_cues(const std::vector<Segment>& segments) {
  std::vector<subtitles::SubtitleCue> cues;
  for (const Segment& segment : segments) {
    if (segment.words.empty()) {
      // The segment's own span and text, uncut.
      cues.push_back({segment.start_seconds, segment.end_seconds, segment.text});
      continue;
    }
    std::vector<subtitles::TimedCharacter> characters;
    characters.reserve(segment.words.size());
    for (const Word& word : segment.words) {
      characters.push_back({word.text, word.start_seconds, word.end_seconds});
    }
    for (subtitles::SubtitleCue& cue : subtitles::cut_timed_text(
             segment.text, characters, segment.start_seconds, segment.end_seconds)) {
      cues.push_back(std::move(cue));
    }
  }
  return cues;
}

}  // namespace velmora::scribe_runner
