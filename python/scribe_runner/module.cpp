// The scribe_runner extension module. Its job is built on top of the shared runner
// pieces; until then importing it defines nothing and runs nothing.
#include <pybind11/pybind11.h>

#include "python/bind_support.h"

PYBIND11_MODULE(scribe_runner, module) {
  module.doc() = "FunASR speech recognition runner.";
  velmora::python::init_guest_module();
}
