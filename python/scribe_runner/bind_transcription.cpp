/*
 * Binds device resolution and transcription to Python and reshapes the C++ Transcription into a
 * report dict. The dict's keys always come in the same order and start with engine "funasr". A
 * module-local exception translator turns ToolkitMissing into a RuntimeError that is chained to
 * the import error it carries.
 */
#include <pybind11/stl.h>

#include "python/bind_support.h"
#include "python/scribe_runner/bindings.h"
#include "src/model_host/pybind_object.h"
#include "src/scribe_runner/transcription.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace sr = scribe_runner;

py::tuple resolve_device(const std::string& requested_device) {
  const sr::DeviceChoice choice = sr::resolve_device(requested_device);
  // The Python result is a (device, warnings) tuple, with the warnings as a list of str.
  return py::make_tuple(choice.device, py::cast(choice.warnings));
}

py::dict transcribe(const py::object& request) {
  const sr::Transcription transcription = sr::transcribe(model_host::from_pybind(py::reinterpret_borrow<py::object>(request)));
  py::dict report;
  report["engine"] = "funasr";
  report["language"] = model_host::as_pybind(transcription.language);
  report["transcript_text"] = text_to_python(transcription.transcript_text);
  report["segments"] = segments_to_python(transcription.segments);
  report["warnings"] = py::cast(transcription.warnings);
  return report;
}

// RuntimeError(message) raised from the import error, as `raise ... from` does.
void translate(std::exception_ptr pending) {
  try {
    // Only ToolkitMissing is caught; any other exception leaves this function, so pybind11 passes
    // it on to the next registered translator.
    std::rethrow_exception(pending);
  } catch (const sr::ToolkitMissing& missing) {
    const py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(missing.what());
    PyObject* cause = model_host::as_pybind(missing.cause()).ptr();
    // PyException_SetCause and PyException_SetContext each steal one reference, so one is added
    // before each call.
    Py_INCREF(cause);
    PyException_SetCause(error.ptr(), cause);
    Py_INCREF(cause);
    PyException_SetContext(error.ptr(), cause);
    // The built RuntimeError instance becomes the pending Python error, with its cause and context
    // already attached.
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  }
}

}  // namespace

void bind_transcription(py::module_& module) {
  // Module-local, so it is asked before the shared translators every runner
  // module registers, whichever module was imported last.
  py::register_local_exception_translator(&translate);
  module.attr("DEFAULT_DEVICE") = std::string(sr::DEFAULT_DEVICE);
  module.def("resolve_device", &resolve_device, py::arg("requested_device"));
  module.def("transcribe", &transcribe, py::arg("request"));
}

}  // namespace velmora::python
