// velmora_api.runners.cadence_runner: the CosyVoice3 runner as a Python module,
// for the product's worker (run_synthesis with a kept runtime) and for tests.
// Importing it defines names only: no toolkit is imported, no job runs.
#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"

PYBIND11_MODULE(cadence_runner, module) {
  module.doc() = "CosyVoice3 zero-shot synthesis runner.";
  velmora::python::init_guest_module();
  velmora::python::bind_stage_timer(module);
  velmora::python::bind_chunking(module);
  velmora::python::bind_audio(module);
  velmora::python::bind_pipeline(module);
  velmora::python::bind_entry(module);
}
