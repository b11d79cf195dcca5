/*
 * Exposes the CosyVoice3 runner's prompt and synthesis-text chunking to Python. Text crosses as
 * std::u32string through the code-point caster, and chunk lists cross as vectors of such strings.
 * Functions that take the cosyvoice model or the text frontend keep the GIL, because those
 * arguments arrive as model_host::Object. They pass the frontend on only as its truth value. Pure
 * text-and-integer functions are wrapped with without_gil, so their arguments are converted with
 * the GIL held and their loops run with it released. PROMPT_PREFIX is published as a module
 * constant.
 */
#include <optional>
#include <string>
#include <vector>

#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"
#include "src/cadence_runner/chunking.h"
#include "src/cadence_runner/text_frontend.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace cr = cadence_runner;
using Chunks = std::vector<std::u32string>;

std::u32string normalize_prompt_text(const model_host::Object& cosyvoice,
                                     const std::u32string& prompt_text,
                                     const model_host::Object& text_frontend) {
  // Only text_frontend.truth() reaches cr::normalize_prompt_text. Any truthy object behaves the
  // same, and the object itself is not passed on.
  return cr::normalize_prompt_text(cosyvoice, prompt_text, text_frontend.truth());
}

// This function is not wrapped in without_gil: cosyvoice and text stay model_host::Object, so the
// call keeps the GIL for its whole run.
Chunks synthesis_text_chunks(const model_host::Object& cosyvoice, const model_host::Object& text,
                             const std::u32string& prompt_text,
                             const model_host::Object& text_frontend) {
  return cr::synthesis_text_chunks(cosyvoice, text, prompt_text, text_frontend.truth());
}

// A Python None for min_chunk_chars arrives as an empty optional. The defaults None and 60 exist
// only in the binding below.
Chunks merge_short_synthesis_chunks(const Chunks& chunks, const std::u32string& prompt_text,
                                    std::optional<std::int64_t> min_chunk_chars,
                                    std::int64_t max_chunk_chars) {
  return cr::merge_short_synthesis_chunks(chunks, prompt_text, min_chunk_chars, max_chunk_chars);
}

Chunks split_synthesis_chunk_by_length(const std::u32string& chunk, std::int64_t max_chars) {
  return cr::split_synthesis_chunk_by_length(chunk, max_chars);
}

}  // namespace

void bind_chunking(py::module_& module) {
  // Pure text work on possibly large texts runs without the GIL.
  module.attr("PROMPT_PREFIX") = py::cast(std::u32string(cr::PROMPT_PREFIX));
  module.def("prompt_text_for_cosyvoice3", without_gil(&cr::prompt_text_for_cosyvoice3),
             py::arg("prompt_text"));
  module.def("normalize_prompt_text", &normalize_prompt_text, py::arg("cosyvoice"),
             py::arg("prompt_text"), py::arg("text_frontend"));
  module.def("synthesis_text_chunks", &synthesis_text_chunks, py::arg("cosyvoice"), py::arg("text"),
             py::arg("prompt_text"), py::arg("text_frontend"));
  module.def("merge_short_synthesis_chunks", without_gil(&merge_short_synthesis_chunks),
             py::arg("chunks"), py::arg("prompt_text"), py::arg("min_chunk_chars") = py::none(),
             py::arg("max_chunk_chars") = 60);
  module.def("split_synthesis_chunk_by_length", without_gil(&split_synthesis_chunk_by_length),
             py::arg("chunk"), py::arg("max_chars"));
  // The chunk list is converted to a vector of u32strings before the GIL is released, and
  // converted back to a list after it is retaken.
  module.def("repair_bad_synthesis_chunk_boundaries",
             without_gil(&cr::repair_bad_synthesis_chunk_boundaries), py::arg("chunks"),
             py::arg("max_chars"));
  module.def("natural_split_index", without_gil(&cr::natural_split_index), py::arg("chunk"),
             py::arg("max_chars"), py::arg("punctuation"));
}

}  // namespace velmora::python
