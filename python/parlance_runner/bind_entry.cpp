#include <optional>
#include <string>
#include <vector>

#include "python/bind_support.h"
#include "python/parlance_runner/bindings.h"
#include "python/runner_kit/entry_support.h"
#include "src/common/command_line.h"
#include "src/parlance_runner/entry.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace pr = parlance_runner;

py::object parse_args(const std::vector<std::string>& argv) {
  const common::RequestArguments arguments =
      common::parse_request_command_line(argv, pr::parser_settings(prog_name("parlance_runner")));
  return py::module_::import("argparse").attr("Namespace")(py::arg("request") = arguments.request);
}

int main(const std::optional<std::vector<std::string>>& argv) {
  const runner_kit::Console console{&write_stderr};
  return pr::main(argv, process_arguments(), console, prog_name("parlance_runner"));
}

}  // namespace

void bind_parlance_entry(py::module_& module) {
  module.def("parse_args", &parse_args, py::arg("argv"));
  module.def("load_json", &load_json, py::arg("path"));
  module.def("main", &main, py::arg("argv") = py::none());
}

}  // namespace velmora::python
