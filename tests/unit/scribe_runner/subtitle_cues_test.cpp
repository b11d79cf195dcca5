/*
 * These tests run result records through format_segments and then subtitle_cues to check the cues
 * that come out. Each sentence becomes one cue with its trimmed text. A whole-text segment with
 * words is cut at sentence marks and timed from its words, and a part with no timed character
 * joins the cue before it. A whole-text segment without words becomes a single cue spanning the
 * segment, and a record with empty text gives no cues.
 */
#include "src/scribe_runner/subtitle_cues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/unicode_text.h"
#include "src/scribe_runner/result_value.h"

namespace velmora::scribe_runner {
namespace {

// Text is kept as UTF-8, so a mismatch prints readably.
struct ExpectedCue {
  double start_seconds;
  double end_seconds;
  std::string text;
};

// Uses the same chain as production: tree, first record, segments, cues.
std::vector<subtitles::SubtitleCue> cues_of(const std::string& record_json) {
  const ResultTree tree = tree_from_json(common::parse_json(record_json));
  return subtitle_cues(format_segments(tree, first_record_id(tree, ResultTree::root)));
}

TEST(SubtitleCues, OneCuePerSentenceOrCutFromTheWords) {
  struct Case {
    const char* name;
    std::string record;
    std::vector<ExpectedCue> cues;
  };
  // In "whole text with words" the seven pairs match 你好世界今天好, so the first cue runs from pair 0's
  // start, 0.38, to pair 3's end, 1.3. In "words dropped at the end" the last three pairs are
  // zero-length and give no words, so ". Bye." is untimed and joins the single cue. In "whole text
  // without words" the only token 好 meets the zero-length pair, so no words are made and the cue
  // spans 0.0 to 0.2.
  const Case cases[] = {
      {"sentences",
       R"({"text": "你好，世界。今天天气很好。", "timestamp": [[380, 580]],
           "sentence_info": [{"text": "你好，世界。", "start": 380, "end": 1300},
                             {"text": " 今天天气很好。 ", "start": 1580, "end": 2980}]})",
       {{0.38, 1.3, "你好，世界。"}, {1.58, 2.98, "今天天气很好。"}}},
      {"whole text with words",
       R"({"text": "你好，世界。今天好。",
           "timestamp": [[380, 580], [620, 820], [860, 1060], [1100, 1300],
                         [1580, 1780], [1820, 2020], [2060, 2260]]})",
       {{0.38, 1.3, "你好，世界。"}, {1.58, 2.26, "今天好。"}}},
      {"words dropped at the end",
       R"({"text": "Hello there. Bye.",
           "timestamp": [[0, 100], [100, 200], [200, 300], [300, 400], [400, 500],
                         [500, 600], [600, 700], [700, 800], [800, 900], [900, 1000],
                         [1000, 1000], [1000, 1000], [1000, 1000]]})",
       {{0.0, 1.0, "Hello there. Bye."}}},
      {"whole text without words",
       R"({"text": "好。", "timestamp": [[0, 0], [100, 200]]})",
       {{0.0, 0.2, "好。"}}},
      {"nothing", R"({"text": ""})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = cues_of(c.record);
    // The sizes are checked first so that the index loop stays in range.
    ASSERT_EQ(cues.size(), c.cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(common::encode_utf8(cues[i].text), c.cues[i].text);
      EXPECT_DOUBLE_EQ(cues[i].start_seconds, c.cues[i].start_seconds);
      EXPECT_DOUBLE_EQ(cues[i].end_seconds, c.cues[i].end_seconds);
    }
  }
}

}  // namespace
}  // namespace velmora::scribe_runner
