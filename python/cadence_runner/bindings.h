#pragma once

#include <pybind11/pybind11.h>

namespace velmora::python {

// Each adds one concern of the cadence_runner module.
void bind_stage_timer(pybind11::module_& module);
void bind_chunking(pybind11::module_& module);
void bind_audio(pybind11::module_& module);
void bind_pipeline(pybind11::module_& module);
void bind_entry(pybind11::module_& module);

}  // namespace velmora::python
