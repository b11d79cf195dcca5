#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "src/scribe_runner/result_format.h"

namespace velmora::python {

// Each adds one concern of the scribe_runner module.
void bind_result_format(pybind11::module_& module);
void bind_asr_environment(pybind11::module_& module);
void bind_transcription(pybind11::module_& module);
void bind_entry(pybind11::module_& module);

// The report segments as Python lists and dicts, keys in report order.
pybind11::list segments_to_python(const std::vector<scribe_runner::Segment>& segments);

// A text of any code points, lone surrogates included.
pybind11::str text_to_python(std::u32string_view text);

}  // namespace velmora::python
