#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"
#include "src/common/command_line.h"
#include "src/common/files.h"
#include "src/model_host/json_bridge.h"
#include "src/velmora_api/runners/cadence_runner/command_line.h"
#include "src/velmora_api/runners/cadence_runner/entry.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace cr = cadence_runner;

// The program name argparse would show: the last part of sys.argv[0].
std::string prog_name() {
  const py::list argv = py::module_::import("sys").attr("argv");
  if (argv.empty()) return "cadence_runner";
  return common::program_name(py::str(argv[0]).cast<std::string>());
}

std::vector<std::string> process_arguments() {
  const py::list argv = py::module_::import("sys").attr("argv");
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments.push_back(py::str(argv[i]));
  return arguments;
}

py::object parse_args(const std::vector<std::string>& argv) {
  const common::RequestArguments arguments = cr::parse_args(argv, prog_name());
  return py::module_::import("argparse").attr("Namespace")(py::arg("request") = arguments.request);
}

py::object load_json(const py::object& path) {
  const std::string text = py::str(py::module_::import("os").attr("fspath")(path));
  const auto json = cr::load_json(common::path_from_text(text));
  return to_pybind(model_host::to_python(json));
}

int main(const std::optional<std::vector<std::string>>& argv) {
  const runner_kit::Console console{&write_stdout, &write_stderr};
  return cr::main(argv, process_arguments(), console, prog_name());
}

}  // namespace

void bind_entry(py::module_& module) {
  module.def("parse_args", &parse_args, py::arg("argv"));
  module.def("load_json", &load_json, py::arg("path"));
  module.def("main", &main, py::arg("argv") = py::none());
}

}  // namespace velmora::python
