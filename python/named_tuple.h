#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace velmora::python {

// Defines `name` in `module` as a collections.namedtuple type with `fields`
// in this order (a tuple subclass: immutable, hashable, unpackable, built by
// position or keyword, repr "Name(field=value, ...)"), with `__module__` set to
// the module, and returns it. Each runner that needs such a record defines
// its own type through this.
pybind11::object define_named_tuple(pybind11::module_& module, const char* name,
                                    const std::vector<std::string>& fields, const char* doc);

// An instance of the named tuple type `type_name` of the loaded module
// `module_name`, built by keywords. Looked up on each call, so no Python
// object is kept on the C++ side.
pybind11::object make_named_tuple(const std::string& module_name, const char* type_name,
                                  const pybind11::kwargs& fields);

}  // namespace velmora::python
