#include "src/model_host/python_errors.h"

#include <pybind11/pybind11.h>

#include "src/model_host/pybind_object.h"
#include "src/model_host/python_host.h"

namespace py = pybind11;

namespace velmora::model_host {
namespace {

// These helpers describe an exception while it is being converted, so they
// must not raise in turn: a failure (say, at the recursion limit) gives a
// plain fallback text instead of another conversion.

// str(value) as standard error prints it (a lone surrogate as its escape
// "\udc80", rather than losing the whole message), or `fallback` when str()
// fails.
std::string text_or(py::handle value, const char* fallback) {
  std::optional<std::string> text = printed_text(value);
  if (!text) {
    PyErr_Clear();
    return fallback;
  }
  return std::move(*text);
}

std::string safe_str(py::handle value) { return text_or(value, "<exception str() failed>"); }

std::string exception_type_name(py::handle exception) {
  PyTypeObject* type = Py_TYPE(exception.ptr());
  const auto name = py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) {
    PyErr_Clear();
    return type->tp_name;
  }
  return text_or(name, type->tp_name);
}

// "Traceback (most recent call last): ..." exactly as Python prints it.
std::string format_traceback(py::handle exception) {
  std::string result;
  try {
    const py::object lines = py::module_::import("traceback").attr("format_exception")(exception);
    result = text_or(py::str("").attr("join")(lines), "");
  } catch (const std::exception&) {
    // The plain line below stands in for a trace that cannot be formatted
    // (error_already_set, or pybind11's own failure to fetch the error).
    PyErr_Clear();
  }
  if (result.empty()) result = exception_type_name(exception) + ": " + safe_str(exception) + "\n";
  return result;
}

// SystemExit's code as an exit status, as the interpreter's own exit does it:
// None -> 0, an integer -> itself, anything else -> printed, then 1.
std::pair<int, std::string> exit_status(py::handle exception) {
  PyObject* code = PyObject_GetAttrString(exception.ptr(), "code");
  if (code == nullptr) PyErr_Clear();
  const py::object owned = py::reinterpret_steal<py::object>(code);
  if (!owned || owned.is_none()) return {0, ""};
  if (PyLong_Check(owned.ptr())) {
    const long value = PyLong_AsLong(owned.ptr());
    if (!(value == -1 && PyErr_Occurred())) return {static_cast<int>(value), ""};
    PyErr_Clear();
  }
  return {1, safe_str(owned)};
}

}  // namespace

std::optional<std::string> printed_text(py::handle value) {
  const auto text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  const auto bytes = py::reinterpret_steal<py::bytes>(
      text ? PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace") : nullptr);
  if (!bytes) return std::nullopt;
  return std::string(bytes);
}

PythonError::PythonError(std::string message, std::string type_name, std::string traceback_text,
                         Object exception)
    : common::Error(std::move(message)),
      type_name_(std::move(type_name)),
      traceback_text_(std::move(traceback_text)),
      exception_(std::move(exception)) {}

void throw_python_error(py::error_already_set& error) {
  const py::object value = error.value();
  // The trace goes with the exception, so that raising it again elsewhere
  // (a guest module) or formatting it later shows where it came from.
  if (error.trace()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
  const Object exception = from_pybind(value);

  // A stop that reached C++ as its exception needs no acting on later.
  if (error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit)) {
    forget_pending_stop();
  }
  if (error.matches(PyExc_KeyboardInterrupt)) throw Interrupted(exception);
  if (error.matches(PyExc_SystemExit)) {
    auto [status, message] = exit_status(value);
    throw ExitRequested(exception, status, std::move(message));
  }
  std::string message = safe_str(value);
  std::string name = exception_type_name(value);
  std::string trace = format_traceback(value);
  if (error.matches(PyExc_ImportError)) {
    throw ImportFailure(std::move(message), std::move(name), std::move(trace), exception);
  }
  throw PythonError(std::move(message), std::move(name), std::move(trace), exception);
}

}  // namespace velmora::model_host
