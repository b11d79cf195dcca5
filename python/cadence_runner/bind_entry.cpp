#include <optional>
#include <string>
#include <vector>

#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"
#include "python/runner_kit/entry_support.h"
#include "src/common/command_line.h"
#include "src/cadence_runner/command_line.h"
#include "src/cadence_runner/entry.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace cr = cadence_runner;

py::object parse_args(const std::vector<std::string>& argv) {
  const common::RequestArguments arguments = cr::parse_args(argv, prog_name("cadence_runner"));
  return py::module_::import("argparse").attr("Namespace")(py::arg("request") = arguments.request);
}

int main(const std::optional<std::vector<std::string>>& argv) {
  const runner_kit::Console console{&write_stderr};
  return cr::main(argv, process_arguments(), console, prog_name("cadence_runner"));
}

}  // namespace

void bind_entry(py::module_& module) {
  module.def("parse_args", &parse_args, py::arg("argv"));
  module.def("load_json", &load_json, py::arg("path"));
  module.def("main", &main, py::arg("argv") = py::none());
}

}  // namespace velmora::python
