/*
 * Binds CosyVoice3Runtime as a Python class held by shared_ptr, together with run_synthesis, which
 * takes and returns such a pointer. The caller can pass the returned runtime back in as `runtime`
 * on the next job. Paths are reduced to their normal text before construction and before matches.
 * As a result, a str and a Path reach the runtime in the same form. run_synthesis builds the job
 * request with COSYVOICE3_OPTIONAL_KEYS and turns the Python progress callback into a C++ one.
 */
#include <memory>
#include <optional>
#include <string>

#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"
#include "python/runner_kit/bindings.h"
#include "python/runner_kit/job_request.h"
#include "src/cadence_runner/pipeline.h"
#include "src/cadence_runner/runtime.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace cr = cadence_runner;
using RuntimePtr = std::shared_ptr<cr::CosyVoice3Runtime>;

RuntimePtr make_runtime(const py::object& repo_dir, const py::object& model_dir, bool fp16,
                        runner_kit::StageTimer* timer) {
  // The constructor and runtime_matches both pass path_argument text, so matches compares
  // arguments in the same form the runtime was built from.
  return std::make_shared<cr::CosyVoice3Runtime>(path_argument(repo_dir), path_argument(model_dir),
                                                 fp16, timer);
}

bool runtime_matches(const cr::CosyVoice3Runtime& runtime, const py::object& repo_dir,
                     const py::object& model_dir, bool fp16) {
  return runtime.matches(path_argument(repo_dir), path_argument(model_dir), fp16);
}

RuntimePtr run_synthesis(const py::object& request, double started, RuntimePtr runtime,
                         const py::object& callback) {
  return cr::run_synthesis(synthesis_job_request(request, cr::COSYVOICE3_OPTIONAL_KEYS), started,
                           std::move(runtime), progress_callback(callback));
}

}  // namespace

void bind_pipeline(py::module_& module) {
  // The shared_ptr holder lets one runtime object pass into run_synthesis and come back out
  // without being copied.
  py::class_<cr::CosyVoice3Runtime, RuntimePtr>(
      module, "CosyVoice3Runtime", "A loaded CosyVoice3 model and the key it was loaded for.")
      .def(py::init(&make_runtime), py::arg("repo_dir"), py::arg("model_dir"), py::kw_only(),
           py::arg("fp16"), py::arg("timer") = nullptr)
      .def("matches", &runtime_matches, py::arg("repo_dir"), py::arg("model_dir"), py::kw_only(),
           py::arg("fp16"))
      .def_property_readonly("repo_dir", &cr::CosyVoice3Runtime::repo_dir)
      .def_property_readonly("model_dir", &cr::CosyVoice3Runtime::model_dir)
      .def_property_readonly("fp16", &cr::CosyVoice3Runtime::fp16)
      .def_property_readonly("torch", &cr::CosyVoice3Runtime::torch)
      .def_property_readonly("torchaudio", &cr::CosyVoice3Runtime::torchaudio)
      .def_property_readonly("cosyvoice", &cr::CosyVoice3Runtime::cosyvoice);
  // A runtime of None arrives as nullptr. A progress_callback of None becomes an empty
  // ProgressCallback.
  module.def("run_synthesis", &run_synthesis, py::arg("request"), py::arg("started"),
             py::arg("runtime") = nullptr, py::arg("progress_callback") = py::none());
}

}  // namespace velmora::python
