/*
 * Produces the prompt and target texts CosyVoice3 is fed. It uses the model's
 * frontend.text_normalize when text_frontend is set and the model has both attributes, and
 * otherwise leaves text as given. The prompt is normalised whole. The target is split by the
 * normaliser into pieces, which merge_short_synthesis_chunks then glues and cuts, using the
 * prompt's length for its minimum.
 */
#include "src/cadence_runner/text_frontend.h"

#include <optional>

#include "src/common/unicode_text.h"
#include "src/model_host/python_host.h"
#include "src/cadence_runner/chunking.h"

namespace velmora::cadence_runner {
namespace {

using model_host::Object;

// frontend.text_normalize when the flag asks for it and the model offers it.
std::optional<Object> text_normalizer(const Object& cosyvoice, bool text_frontend) {
  // Any missing link (flag off, no frontend, no text_normalize) yields nullopt, and the callers
  // then skip normalisation rather than fail.
  if (!text_frontend) return std::nullopt;
  const std::optional<Object> frontend = cosyvoice.optional_attr("frontend");
  if (!frontend) return std::nullopt;
  return frontend->optional_attr("text_normalize");
}

// Python's str() of the value, decoded from UTF-8 into code points.
std::u32string text_of(const Object& value) { return common::decode_utf8(value.str()); }

}  // namespace

std::u32string normalize_prompt_text(const Object& cosyvoice, std::u32string_view prompt_text,
                                     bool text_frontend) {
  const std::optional<Object> normalize = text_normalizer(cosyvoice, text_frontend);
  if (!normalize) return std::u32string(prompt_text);
  // With split=false the prompt comes back as one string.
  const Object result = normalize->call(
      {Object::text(common::encode_utf8(prompt_text))},
      {{"split", Object::boolean(false)}, {"text_frontend", Object::boolean(true)}});
  return text_of(result);
}

std::vector<std::u32string> synthesis_text_chunks(const Object& cosyvoice, const Object& text,
                                                  std::u32string_view prompt_text,
                                                  bool text_frontend) {
  std::vector<std::u32string> pieces;
  if (const std::optional<Object> normalize = text_normalizer(cosyvoice, text_frontend)) {
    // With split=true the result is iterated, and each piece is converted through str().
    const Object result = normalize->call(
        {text}, {{"split", Object::boolean(true)}, {"text_frontend", Object::boolean(true)}});
    result.for_each([&](const Object& piece) { pieces.push_back(text_of(piece)); });
  } else {
    // Without a normaliser the whole target is a single piece, and merging then cuts it by length
    // alone.
    pieces.push_back(text_of(text));
  }
  // Merging a long text is pure C++ work: other Python threads may run meanwhile.
  std::vector<std::u32string> chunks;
  model_host::without_gil([&] { chunks = merge_short_synthesis_chunks(pieces, prompt_text); });
  return chunks;
}

}  // namespace velmora::cadence_runner
