/*
 * Adds parse_args, load_json and main for parlance_runner::RUNNER through the shared runner entry
 * binding.
 */
#include "python/parlance_runner/bindings.h"
#include "python/runner_kit/entry_support.h"
#include "src/parlance_runner/entry.h"

namespace py = pybind11;

namespace velmora::python {

void bind_parlance_entry(py::module_& module) {
  bind_runner_entry(module, parlance_runner::RUNNER);
}

}  // namespace velmora::python
