/*
 * Adds parse_args, load_json and main for cadence_runner::RUNNER through the shared runner entry
 * binding.
 */
#include "python/cadence_runner/bindings.h"
#include "python/runner_kit/entry_support.h"
#include "src/cadence_runner/entry.h"

namespace py = pybind11;

namespace velmora::python {

void bind_entry(py::module_& module) { bind_runner_entry(module, cadence_runner::RUNNER); }

}  // namespace velmora::python
