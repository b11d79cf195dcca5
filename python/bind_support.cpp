#include "python/bind_support.h"

#include <exception>

#include "src/common/command_line.h"
#include "src/common/errors.h"
#include "src/common/path_flavour.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

void raise_again(const model_host::Object& exception) {
  const py::object value = model_host::as_pybind(exception);
  PyErr_SetObject(py::type::handle_of(value).ptr(), value.ptr());
}

// Like print(file=...): nothing is written when the stream is None (pythonw),
// and, like argparse, a stream that cannot be written is ignored.
void write_to(const char* stream, std::string_view text) {
  const py::object target = py::module_::import("sys").attr(stream);
  if (target.is_none()) return;
  try {
    target.attr("write")(py::str(text.data(), text.size()));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError) && !error.matches(PyExc_OSError)) throw;
  }
}

void translate(std::exception_ptr pending) {
  try {
    std::rethrow_exception(pending);
  } catch (const model_host::PythonError& error) {
    raise_again(error.exception());
  } catch (const model_host::JobEnd& end) {
    raise_again(end.exception());
  } catch (const common::CommandLineExit& exit) {
    exit.to_stdout() ? write_stdout(exit.output()) : write_stderr(exit.output());
    PyErr_SetObject(PyExc_SystemExit, py::int_(exit.status()).ptr());
  } catch (const common::KeyError& error) {
    PyErr_SetObject(PyExc_KeyError, py::str(error.key()).ptr());
  } catch (const common::ValueError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const common::TypeError& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (const common::FileNotFoundError& error) {
    PyErr_SetString(PyExc_FileNotFoundError, error.what());
  } catch (const common::OSError& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const common::Error& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
}

}  // namespace

void init_guest_module() {
  model_host::track_interpreter_end();
  py::register_exception_translator(&translate);
}

std::string path_argument(py::handle value) {
  const py::object text = py::module_::import("os").attr("fspath")(value);
  if (!py::isinstance<py::str>(text)) throw py::type_error("paths must be text, not bytes");
  return common::normalize_path(text.cast<std::string>());
}

void write_stdout(std::string_view text) { write_to("stdout", text); }

void write_stderr(std::string_view text) { write_to("stderr", text); }

}  // namespace velmora::python
