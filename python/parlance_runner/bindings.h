#pragma once

#include <pybind11/pybind11.h>

#include "python/runner_kit/bindings.h"

namespace velmora::python {

// Each adds one concern of the parlance_runner module.
void bind_runtime_environment(pybind11::module_& module);
void bind_parlance_pipeline(pybind11::module_& module);
void bind_parlance_entry(pybind11::module_& module);

}  // namespace velmora::python
