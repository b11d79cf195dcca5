#include <optional>

#include "python/runner_kit/entry_support.h"
#include "python/scribe_runner/bindings.h"
#include "src/scribe_runner/entry.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

// python -m scribe_runner: the arguments are always sys.argv's.
int main() { return run_module_main(std::nullopt, scribe_runner::RUNNER); }

}  // namespace

void bind_entry(py::module_& module) { module.def("main", &main); }

}  // namespace velmora::python
