/*
 * Gives each runner module parse_args, load_json and main, built on runner_kit over a Runner
 * captured by reference. That Runner must stay alive as long as the module's functions. The
 * program name comes from sys.argv[0], or from the runner's name when argv is empty. The process
 * arguments are sys.argv[1:], each turned back into bytes by os.fsencode. main lets
 * runner_kit::effective_arguments choose between an explicit argv and those process arguments, and
 * its Console writes to sys.stderr.
 */
#include "python/runner_kit/entry_support.h"

#include <pybind11/stl.h>

#include "python/bind_support.h"
#include "src/common/command_line.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/pybind_object.h"
#include "src/runner_kit/command_line.h"
#include "src/runner_kit/entry.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

py::object parse_args(const std::vector<std::string>& argv, const runner_kit::Runner& runner) {
  const common::RequestArguments arguments = common::parse_request_command_line(
      argv, runner_kit::parser_settings(runner, prog_name(runner.name)));
  // The result mirrors argparse output: a Namespace with a single `request` attribute.
  return py::module_::import("argparse").attr("Namespace")(py::arg("request") = arguments.request);
}

py::object load_json(const py::object& path, const runner_kit::Runner& runner) {
  // os.fspath accepts a str or an os.PathLike, and py::str turns the result into the text passed
  // to load_runner_request.
  const std::string text = py::str(py::module_::import("os").attr("fspath")(path));
  return model_host::as_pybind(
      model_host::to_python(runner_kit::load_runner_request(runner, text)));
}

}  // namespace

std::string prog_name(const std::string& fallback) {
  const py::list argv = py::module_::import("sys").attr("argv");
  if (argv.empty()) return fallback;
  // An empty result means printed_text failed. It is rethrown as the pending Python error.
  std::optional<std::string> name = model_host::printed_text(argv[0]);
  if (!name) throw py::error_already_set();
  return common::program_name(*name);
}

std::vector<std::string> process_arguments() {
  const py::list argv = py::module_::import("sys").attr("argv");
  const py::object fsencode = py::module_::import("os").attr("fsencode");
  std::vector<std::string> arguments;
  // Starts at 1 to skip the program name. os.fsencode turns each argument back into the bytes the
  // process received.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    arguments.push_back(fsencode(argv[i]).cast<std::string>());
  }
  return arguments;
}

int run_module_main(const std::optional<std::vector<std::string>>& argv,
                    const runner_kit::Runner& runner) {
  const runner_kit::Console console{&write_stderr};
  // The process arguments are read even when argv is given; effective_arguments decides which set
  // is used.
  const std::vector<std::string> from_process = process_arguments();
  return runner_kit::run_runner(runner_kit::effective_arguments(argv, from_process),
                                prog_name(runner.name), console, runner);
}

void bind_runner_entry(py::module_& module, const runner_kit::Runner& runner) {
  // Each lambda captures runner by reference, not by copy.
  module.def(
      "parse_args",
      [&runner](const std::vector<std::string>& argv) { return parse_args(argv, runner); },
      py::arg("argv"));
  module.def(
      "load_json", [&runner](const py::object& path) { return load_json(path, runner); },
      py::arg("path"));
  module.def(
      "main",
      [&runner](const std::optional<std::vector<std::string>>& argv) {
        // A Python argv of None arrives as an empty optional, which is passed on to
        // effective_arguments.
        return run_module_main(argv, runner);
      },
      py::arg("argv") = py::none());
}

}  // namespace velmora::python
