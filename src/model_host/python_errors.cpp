#include "src/model_host/python_errors.h"

#include <Python.h>

#include "src/model_host/object.h"

namespace velmora::model_host {
namespace {

// str() of an object, or a fixed text when even that fails.
std::string safe_str(const Object& value) {
  try {
    return value.str();
  } catch (const std::exception&) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
}

std::string type_name(const Object& exception) {
  return Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())))
      .attr("__name__")
      .str();
}

// "Traceback (most recent call last): ..." exactly as Python prints it.
std::string format_traceback(const Object& exception) {
  try {
    PyObject* module = PyImport_ImportModule("traceback");
    if (module == nullptr) throw_current_python_error();
    const Object traceback_module = Object::steal(module);
    const Object lines =
        traceback_module.attr("format_exception")
            .call({Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), exception,
                   exception.attr("__traceback__")});
    return Object::text("").attr("join").call({lines}).str();
  } catch (const std::exception&) {
    PyErr_Clear();
    return type_name(exception) + ": " + safe_str(exception) + "\n";
  }
}

// SystemExit's code as an exit status, as the interpreter's own exit does it:
// None -> 0, an integer -> itself, anything else -> printed, then 1.
std::pair<int, std::string> exit_status(const Object& exception) {
  const std::optional<Object> code = exception.optional_attr("code");
  if (!code) return {0, ""};
  if (PyLong_Check(code->ptr())) {
    const long value = PyLong_AsLong(code->ptr());
    if (!(value == -1 && PyErr_Occurred())) return {static_cast<int>(value), ""};
    PyErr_Clear();
  }
  return {1, safe_str(*code)};
}

}  // namespace

PythonError::PythonError(std::string message, std::string type_name, std::string traceback_text,
                         std::shared_ptr<const Object> exception)
    : common::Error(std::move(message)),
      type_name_(std::move(type_name)),
      traceback_text_(std::move(traceback_text)),
      exception_(std::move(exception)) {}

void throw_current_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) throw common::Error("Python reported an error without an exception");
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  auto exception = std::make_shared<const Object>(Object::steal(value));

  if (PyErr_GivenExceptionMatches(exception->ptr(), PyExc_KeyboardInterrupt)) {
    throw Interrupted(exception);
  }
  if (PyErr_GivenExceptionMatches(exception->ptr(), PyExc_SystemExit)) {
    auto [status, message] = exit_status(*exception);
    throw ExitRequested(exception, status, std::move(message));
  }
  std::string message = safe_str(*exception);
  std::string name = type_name(*exception);
  std::string trace = format_traceback(*exception);
  if (PyErr_GivenExceptionMatches(exception->ptr(), PyExc_ImportError)) {
    throw ImportFailure(std::move(message), std::move(name), std::move(trace), exception);
  }
  throw PythonError(std::move(message), std::move(name), std::move(trace), exception);
}

}  // namespace velmora::model_host
