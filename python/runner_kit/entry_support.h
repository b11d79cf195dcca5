#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora::python {

// The program name argparse would show: the last part of sys.argv[0], or
// `fallback` when sys.argv is empty.
std::string prog_name(const std::string& fallback);

// sys.argv after the program name.
std::vector<std::string> process_arguments();

// The load_json of a runner module: the request document at the path (str or
// os.PathLike) as Python values.
pybind11::object load_json(const pybind11::object& path);

}  // namespace velmora::python
