#include "python/bind_support.h"
#include "src/model_host/pybind_object.h"
#include "src/model_host/runtime_environment.h"
#include "python/scribe_runner/bindings.h"
#include "src/scribe_runner/asr_environment.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace sr = scribe_runner;

py::list candidate_project_roots() {
  const py::object path_type = py::module_::import("pathlib").attr("Path");
  py::list roots;
  for (const std::string& root : sr::candidate_project_roots()) roots.append(path_type(root));
  return roots;
}

// The path's text as str() gives it, unnormalised, as os.add_dll_directory
// gets it; the handle joins the process's kept list, an OSError is ignored.
void add_dll_directory(const py::object& path) {
  model_host::add_dll_directory_kept_ignoring_os_error(
      py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>());
}

}  // namespace

void bind_asr_environment(py::module_& module) {
  module.attr("_DLL_DIRECTORY_HANDLES") =
      model_host::as_pybind(model_host::kept_dll_directory_handle_list());
  module.def("candidate_project_roots", &candidate_project_roots);
  module.def("ensure_asr_runtime_paths", &sr::ensure_asr_runtime_paths);
  module.def("add_dll_directory", &add_dll_directory, py::arg("path"));
}

}  // namespace velmora::python
