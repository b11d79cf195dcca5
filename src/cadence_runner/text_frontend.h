#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/model_host/object.h"

namespace velmora::cadence_runner {

// Passes the prompt text through the model's own text front end
// (frontend.text_normalize(text, split=False, text_frontend=True)) and returns
// the result's text form. Returns the text unchanged when `text_frontend` is
// false or the model has no front end or no text_normalize. Front-end errors
// propagate.
std::u32string normalize_prompt_text(const model_host::Object& cosyvoice,
                                     std::u32string_view prompt_text, bool text_frontend);

// Lets the front end cut `text` into pieces (split=True) when `text_frontend`
// is true and the model has one; otherwise the whole text is one piece. The
// pieces, as text, go through merge_short_synthesis_chunks with the prepared
// prompt text (used only for its length).
std::vector<std::u32string> synthesis_text_chunks(const model_host::Object& cosyvoice,
                                                  const model_host::Object& text,
                                                  std::u32string_view prompt_text,
                                                  bool text_frontend);

}  // namespace velmora::cadence_runner
