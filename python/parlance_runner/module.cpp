// parlance_runner: the IndexTTS1 runner as a Python module, for the product's
// worker (run_synthesis with a kept runtime) and for tests. Importing it
// defines names only: no toolkit is imported, no job runs. Its StageTimer is
// the very class of velmora_api.runners.cadence_runner.
#include <pybind11/pybind11.h>

#include "python/bind_support.h"
#include "python/parlance_runner/bindings.h"

PYBIND11_MODULE(parlance_runner, module) {
  namespace py = pybind11;
  module.doc() = "IndexTTS1 zero-shot synthesis runner.";
  velmora::python::init_guest_module();
  module.attr("StageTimer") =
      py::module_::import("velmora_api.runners.cadence_runner").attr("StageTimer");
  velmora::python::bind_emit_progress(module);
  velmora::python::bind_wav_audio(module);
  velmora::python::bind_runtime_environment(module);
  velmora::python::bind_parlance_pipeline(module);
  velmora::python::bind_parlance_entry(module);
}
