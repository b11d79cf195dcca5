// scribe_runner._scribe_runner: the FunASR runner, loaded by the ASR
// environment's interpreter through the scribe_runner package. Importing it
// defines names only: neither funasr nor torch is imported, no job runs.
#include "python/bind_support.h"
#include "python/scribe_runner/bindings.h"

PYBIND11_MODULE(_scribe_runner, module) {
  module.doc() = "FunASR speech recognition runner.";
  velmora::python::init_guest_module();
  velmora::python::bind_result_format(module);
  velmora::python::bind_asr_environment(module);
  velmora::python::bind_transcription(module);
  velmora::python::bind_entry(module);
}
