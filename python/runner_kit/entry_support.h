#pragma once

#include <pybind11/pybind11.h>

namespace velmora::python {

// The load_json of a runner module: the request document at the path (str or
// os.PathLike) as Python values.
pybind11::object load_json(const pybind11::object& path);

}  // namespace velmora::python
