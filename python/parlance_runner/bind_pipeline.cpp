/*
 * Binds IndexTTS1Runtime as a shared_ptr-held Python class, together with run_synthesis. Unlike
 * the CosyVoice3 binding, the runtime keeps the caller's original objects. Each path becomes a
 * GivenPath that pairs the object with its normal text, and fp16 and cuda_kernel stay Python
 * objects. Every property hands its value back through as_pybind. matches, by contrast, receives
 * path text. run_synthesis also takes a `now` callable, which becomes the pipeline's WallClock.
 */
#include <memory>

#include "python/bind_support.h"
#include "python/parlance_runner/bindings.h"
#include "python/runner_kit/job_request.h"
#include "src/parlance_runner/pipeline.h"
#include "src/parlance_runner/runtime.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace pr = parlance_runner;
using RuntimePtr = std::shared_ptr<pr::IndexTTS1Runtime>;

// A path argument kept as the caller gave it, with its normal text.
pr::GivenPath given_path(const py::object& value) {
  // The original object comes first and its normal text second.
  return {model_host::from_pybind(value), path_argument(value)};
}

// The key values are kept as given: a worker reads back what it passed, and
// the toolkit receives the flags unchanged.
RuntimePtr make_runtime(const py::object& repo_dir, const py::object& model_dir,
                        const py::object& fp16, const py::object& cuda_kernel,
                        runner_kit::StageTimer* timer) {
  return std::make_shared<pr::IndexTTS1Runtime>(given_path(repo_dir), given_path(model_dir),
                                                model_host::from_pybind(fp16),
                                                model_host::from_pybind(cuda_kernel), timer);
}

bool runtime_matches(const pr::IndexTTS1Runtime& runtime, const py::object& repo_dir,
                     const py::object& model_dir, const py::object& fp16,
                     const py::object& cuda_kernel) {
  // The paths reach matches as normal text, not as GivenPath, so a str and a Path naming the same
  // directory arrive in one form.
  return runtime.matches(path_argument(repo_dir), path_argument(model_dir),
                         model_host::from_pybind(fp16), model_host::from_pybind(cuda_kernel));
}

// Converts a stored model_host::Object back to the Python object it wraps. Every property below
// uses it.
py::object kept(const model_host::Object& value) { return model_host::as_pybind(value); }

// `now` is any Python callable returning seconds; None means time.time.
RuntimePtr run_synthesis(const py::object& request, double started, RuntimePtr runtime,
                         const py::object& callback, const py::object& now) {
  // runner_kit::wall_clock_now is used only when now is None. Because the Python default is
  // time.time, a call that omits `now` still takes the callable branch below.
  pr::WallClock clock = runner_kit::wall_clock_now;
  if (!now.is_none()) {
    // The callable is captured as a model_host::Object so the clock can hold it for the whole run.
    // Each read calls it with no arguments and converts the result with to_double.
    clock = [now = model_host::from_pybind(now)] { return now.call().to_double(); };
  }
  // No optional-key list is passed here, unlike the CosyVoice3 binding.
  return pr::run_synthesis(synthesis_job_request(request), started,
                           std::move(runtime), progress_callback(callback), clock);
}

}  // namespace

void bind_parlance_pipeline(py::module_& module) {
  py::class_<pr::IndexTTS1Runtime, RuntimePtr>(
      module, "IndexTTS1Runtime", "A loaded IndexTTS1 model and the key it was loaded for.")
      .def(py::init(&make_runtime), py::arg("repo_dir"), py::arg("model_dir"), py::kw_only(),
           py::arg("fp16"), py::arg("cuda_kernel"), py::arg("timer") = nullptr)
      .def("matches", &runtime_matches, py::arg("repo_dir"), py::arg("model_dir"), py::kw_only(),
           py::arg("fp16"), py::arg("cuda_kernel"))
      .def_property_readonly("repo_dir", [](const pr::IndexTTS1Runtime& r) { return kept(r.repo_dir()); })
      .def_property_readonly("model_dir", [](const pr::IndexTTS1Runtime& r) { return kept(r.model_dir()); })
      .def_property_readonly("fp16", [](const pr::IndexTTS1Runtime& r) { return kept(r.fp16()); })
      .def_property_readonly("cuda_kernel",
                             [](const pr::IndexTTS1Runtime& r) { return kept(r.cuda_kernel()); })
      .def_property_readonly("tts", [](const pr::IndexTTS1Runtime& r) { return kept(r.tts()); });
  // time.time is looked up once, when the module is bound. Replacing time.time afterwards
  // therefore does not change this default.
  module.def("run_synthesis", &run_synthesis, py::arg("request"), py::arg("started"),
             py::arg("runtime") = nullptr, py::arg("progress_callback") = py::none(),
             py::arg("now") = py::module_::import("time").attr("time"));
}

}  // namespace velmora::python
