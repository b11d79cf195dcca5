#include <string>
#include <vector>

#include "python/bind_support.h"
#include "python/scribe_runner/bindings.h"
#include "src/common/command_line.h"
#include "src/scribe_runner/entry.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

// The program name argparse would show: the last part of sys.argv[0].
std::string prog_name() {
  const py::list argv = py::module_::import("sys").attr("argv");
  if (argv.empty()) return "scribe_runner";
  return common::program_name(py::str(argv[0]).cast<std::string>());
}

int main() {
  const py::list argv = py::module_::import("sys").attr("argv");
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments.push_back(py::str(argv[i]));
  return scribe_runner::main(arguments, prog_name(), &write_stderr);
}

}  // namespace

void bind_entry(py::module_& module) { module.def("main", &main); }

}  // namespace velmora::python
