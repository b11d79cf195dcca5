#include "src/model_host/python_errors.h"

#include <Python.h>

#include "src/model_host/object.h"

namespace velmora::model_host {
namespace {

// These helpers describe an exception while it is being converted, so they
// must not raise in turn: a failure (say, at the recursion limit) gives a
// plain fallback text instead of another conversion.

// str(value) as UTF-8, or `fallback` when that fails.
std::string text_or(PyObject* value, const char* fallback) {
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (text != nullptr) data = PyUnicode_AsUTF8AndSize(text, &size);
  std::string result =
      data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : fallback;
  Py_XDECREF(text);
  if (data == nullptr) PyErr_Clear();
  return result;
}

std::string safe_str(const Object& value) {
  return text_or(value.ptr(), "<exception str() failed>");
}

std::string type_name(const Object& exception) {
  PyObject* name =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), "__name__");
  std::string result = text_or(name, Py_TYPE(exception.ptr())->tp_name);
  Py_XDECREF(name);
  return result;
}

// "Traceback (most recent call last): ..." exactly as Python prints it.
std::string format_traceback(const Object& exception) {
  PyObject* module = PyImport_ImportModule("traceback");
  PyObject* lines = module != nullptr
                        ? PyObject_CallMethod(module, "format_exception", "O", exception.ptr())
                        : nullptr;
  PyObject* empty = lines != nullptr ? PyUnicode_FromString("") : nullptr;
  PyObject* joined = empty != nullptr ? PyUnicode_Join(empty, lines) : nullptr;
  std::string result = text_or(joined, "");
  Py_XDECREF(joined);
  Py_XDECREF(empty);
  Py_XDECREF(lines);
  Py_XDECREF(module);
  PyErr_Clear();
  if (result.empty()) result = type_name(exception) + ": " + safe_str(exception) + "\n";
  return result;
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
