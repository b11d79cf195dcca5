#pragma once

#include <pybind11/pybind11.h>

#include <string>

// Bound functions take and return model_host::Object directly: the type caster
// there hands Python values across unchanged.
#include "src/model_host/pybind_object.h"

namespace velmora::python {

// Prepares an extension module (guest mode): objects it keeps are released
// until the interpreter has ended, and the C++ errors of the runners turn back
// into Python exceptions. A Python exception that crossed C++ is raised again
// unchanged (KeyboardInterrupt and SystemExit included); our own errors become
// ValueError, KeyError, FileNotFoundError, OSError, TypeError or RuntimeError
// with the same message; a command-line exit prints its text and raises
// SystemExit with its status.
void init_guest_module();

// The text of a path argument given as str or os.PathLike, in the platform's
// normal form (what str(Path(value)) gives).
std::string path_argument(pybind11::handle value);

// Writes text to sys.stdout or sys.stderr.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace velmora::python
