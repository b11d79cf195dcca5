#pragma once

#include <vector>

#include "src/subtitles/subtitles.h"
#include "src/scribe_runner/result_format.h"

namespace velmora::scribe_runner {

// The report's segments as subtitle cues, in order: a sentence segment (or a
// whole-text segment without words) is one cue over its own span; a
// whole-text segment with words is cut at sentence marks or about
// subtitles::SUBTITLE_LINE_CHARS characters, each cue timed by its words.
std::vector<subtitles::SubtitleCue> subtitle_cues(const std::vector<Segment>& segments);

}  // namespace velmora::scribe_runner
