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
    // Bytes of a file name that are not UTF-8 (a command-line argument) go as
    // surrogate escapes, which the stream prints as Python would print them.
    const py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    if (!decoded) throw py::error_already_set();
    target.attr("write")(decoded);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AttributeError) && !error.matches(PyExc_OSError)) throw;
  }
}

// OSError(errno, strerror, filename): Python picks the subclass the number
// names (IsADirectoryError, PermissionError, ...) and words it as we did.
void raise_os_error(const common::OSError& error) {
  if (error.errno_value() == 0) {
    const bool not_found = dynamic_cast<const common::FileNotFoundError*>(&error) != nullptr;
    PyErr_SetString(not_found ? PyExc_FileNotFoundError : PyExc_OSError, error.what());
    return;
  }
  // A file name that is not UTF-8 keeps its bytes as lone surrogates, as os.fsdecode.
  const std::string& name = error.filename();
  const py::object filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!filename) throw py::error_already_set();
  const py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      error.errno_value(), error.strerror_text(), filename);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// shutil's own OSError subclasses, with our text.
void raise_shutil_error(const char* name, const common::Error& error) {
  const py::object type = py::module_::import("shutil").attr(name);
  PyErr_SetString(type.ptr(), error.what());
}

// subprocess.CalledProcessError(returncode, cmd), whose text is ours.
void raise_process_error(const common::ProcessError& error) {
  py::list cmd;
  for (const std::string& arg : error.argv()) cmd.append(py::str(arg));
  const py::object exception =
      py::module_::import("subprocess").attr("CalledProcessError")(error.status(), cmd);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// json.JSONDecodeError(msg, doc, pos), whose text is ours.
void raise_json_decode_error(const common::JSONDecodeError& error) {
  const py::object exception = py::module_::import("json").attr("JSONDecodeError")(
      error.msg(), py::str(error.document()), error.pos());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

// UnicodeDecodeError(encoding, object, start, end, reason), whose text is ours.
void raise_unicode_decode_error(const common::UnicodeDecodeError& error) {
  const py::object exception = py::reinterpret_borrow<py::object>(PyExc_UnicodeDecodeError)(
      error.encoding(), py::bytes(error.object()), error.start(), error.end(), error.reason());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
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
  } catch (const common::JSONDecodeError& error) {
    raise_json_decode_error(error);
  } catch (const common::UnicodeDecodeError& error) {
    raise_unicode_decode_error(error);
  } catch (const common::ValueError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const common::TypeError& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
  } catch (const common::OverflowError& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const common::AttributeError& error) {
    PyErr_SetString(PyExc_AttributeError, error.what());
  } catch (const common::ZeroDivisionError& error) {
    PyErr_SetString(PyExc_ZeroDivisionError, error.what());
  } catch (const common::SameFileError& error) {
    raise_shutil_error("SameFileError", error);
  } catch (const common::SpecialFileError& error) {
    raise_shutil_error("SpecialFileError", error);
  } catch (const common::OSError& error) {
    raise_os_error(error);
  } catch (const common::ProcessError& error) {
    raise_process_error(error);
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
