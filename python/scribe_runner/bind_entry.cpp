#include "python/bind_support.h"
#include "python/scribe_runner/bindings.h"
#include "src/scribe_runner/entry.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

int main() {
  return scribe_runner::main(process_arguments(), prog_name("scribe_runner"), &write_stderr);
}

}  // namespace

void bind_entry(py::module_& module) { module.def("main", &main); }

}  // namespace velmora::python
