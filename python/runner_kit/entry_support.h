#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "src/runner_kit/runner.h"

namespace velmora::python {

// The program name argparse would show: the last part of sys.argv[0] as
// standard error prints it, or `fallback` when sys.argv is empty.
std::string prog_name(const std::string& fallback);

// sys.argv after the program name, each as the bytes os.fsencode gives: a
// file name that is not UTF-8, which Python carries with surrogate escapes,
// names the same file here.
std::vector<std::string> process_arguments();

// A runner module's main: runs `runner` (runner_kit::run_runner) from `argv`
// when given and not empty, else from sys.argv, as the program named by
// sys.argv[0]; its failure lines go to sys.stderr. Returns the exit status;
// help and usage errors become SystemExit.
int run_module_main(const std::optional<std::vector<std::string>>& argv,
                    const runner_kit::Runner& runner);

// The entry functions of a synthesis runner module: main(argv=None) as
// run_module_main, parse_args(argv), the --request parser as an
// argparse.Namespace, and load_json(path), the request document at the path
// (str or os.PathLike) as Python values.
void bind_runner_entry(pybind11::module_& module, const runner_kit::Runner& runner);

}  // namespace velmora::python
