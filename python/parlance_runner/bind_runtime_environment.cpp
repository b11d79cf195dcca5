/*
 * Exposes two IndexTTS1 environment helpers, each taking a str or PathLike argument reduced by
 * path_argument. load_index_tts1_class returns the loaded class as a Python object through
 * as_pybind. A module-local translator turns pr::IndexError into Python's IndexError.
 */
#include "python/bind_support.h"
#include "python/parlance_runner/bindings.h"
#include "src/parlance_runner/runtime_environment.h"
#include "src/parlance_runner/runtime_paths.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace pr = parlance_runner;

void ensure_index_tts1_runtime_paths(const py::object& model_dir) {
  pr::ensure_index_tts1_runtime_paths(path_argument(model_dir));
}

py::object load_index_tts1_class(const py::object& repo_dir) {
  return model_host::as_pybind(pr::load_index_tts1_class(path_argument(repo_dir)));
}

}  // namespace

void bind_runtime_environment(py::module_& module) {
  // A model directory right below the root has no runtime directory: the
  // IndexError Python's Path.parents[1] would raise.
  py::register_local_exception_translator([](std::exception_ptr pending) {
    try {
      // A null exception_ptr is skipped, so nothing is set.
      if (pending) std::rethrow_exception(pending);
    } catch (const pr::IndexError& error) {
      PyErr_SetString(PyExc_IndexError, error.what());
    }
  });
  module.def("ensure_index_tts1_runtime_paths", &ensure_index_tts1_runtime_paths,
             py::arg("model_dir"));
  module.def("load_index_tts1_class", &load_index_tts1_class, py::arg("repo_dir"));
}

}  // namespace velmora::python
