#pragma once

#include <pybind11/pybind11.h>

#include "python/runner_kit/bindings.h"

namespace velmora::python {

// Each adds one concern of the cadence_runner module (the stage timer and
// the audio functions come from python/runner_kit).
void bind_chunking(pybind11::module_& module);
void bind_pipeline(pybind11::module_& module);
void bind_entry(pybind11::module_& module);

}  // namespace velmora::python
