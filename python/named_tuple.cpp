/*
 * Builds record types with collections.namedtuple and makes instances of them. define_named_tuple
 * stores each type on its module. make_named_tuple finds the type again through sys.modules by
 * module name, so a type must be defined before instances of it are made.
 */
#include "python/named_tuple.h"

namespace py = pybind11;

namespace velmora::python {

py::object define_named_tuple(py::module_& module, const char* name,
                              const std::vector<std::string>& fields, const char* doc) {
  py::list field_names;
  for (const std::string& field : fields) field_names.append(field);
  py::object type =
      py::module_::import("collections")
          .attr("namedtuple")(name, field_names, py::arg("module") = module.attr("__name__"));
  type.attr("__doc__") = doc;
  module.attr(name) = type;
  return type;
}

py::object make_named_tuple(const std::string& module_name, const char* type_name,
                            const py::kwargs& fields) {
  // The lookup goes through sys.modules each time, so it only succeeds once the module has been
  // imported.
  const py::object module = py::module_::import("sys").attr("modules")[py::str(module_name)];
  return module.attr(type_name)(**fields);
}

}  // namespace velmora::python
