/*
 * Implements Object, a shared reference to a Python object, over pybind11. from_pybind puts a
 * pybind11 object in a heap Handle owned by a shared_ptr whose deleter, release, takes the GIL
 * before dropping the reference. as_pybind gives the object back, or None for an empty Object.
 * Most operations run inside python_call, so a Python exception leaves as the matching C++ error
 * and a pending stop is acted on once the call returns. Calls made through the raw C API turn a
 * null result into error_already_set.
 */
#include "src/model_host/object.h"

#include <pybind11/pybind11.h>

#include "src/model_host/pybind_object.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"

namespace py = pybind11;

namespace velmora::model_host {
namespace {

// Gives the reference back when the last copy goes, from whatever thread. After
// the interpreter has ended the object is gone with it; touching it then would
// crash the process at exit. While it shuts down (a worker's runtime released
// with the modules), the reference is still given back.
void release(Object::Handle* handle) {
  // Once the interpreter has ended, forget lets go without a decref and only the C++ Handle is
  // freed. Otherwise the GIL is taken for the decref, because the last copy may be dropped on any
  // thread.
  if (interpreter_ended()) {
    handle->forget();
    delete handle;
    return;
  }
  const py::gil_scoped_acquire gil;
  delete handle;
}

py::tuple make_tuple(const Args& args) {
  py::tuple tuple(args.size());
  // An empty Object among the arguments becomes None.
  for (std::size_t i = 0; i < args.size(); ++i) tuple[i] = as_pybind(args[i]);
  return tuple;
}

py::dict make_kwargs(const Kwargs& kwargs) {
  py::dict dict;
  // A key repeated in Kwargs keeps the later value, at the position of its first occurrence.
  for (const auto& [key, value] : kwargs) dict[py::str(key)] = as_pybind(value);
  return dict;
}

// The pending Python error, if a C API call reported one, as error_already_set.
void throw_if_error_set() {
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

}  // namespace

Object from_pybind(py::object value) {
  // An empty pybind11 object gives an empty Object, which reads as None.
  if (!value) return Object();
  return Object(
      std::shared_ptr<const Object::Handle>(new Object::Handle(std::move(value)), &release));
}

py::object as_pybind(const Object& value) {
  if (!value.handle()) return py::none();
  return value.handle()->value();
}

Object Object::text(std::string_view utf8) {
  return python_call([&] { return from_pybind(py::str(utf8.data(), utf8.size())); });
}

Object Object::file_name(std::string_view bytes) {
  return python_call([&] {
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    // A null result means decoding failed and the Python error is set.
    if (decoded == nullptr) throw py::error_already_set();
    return from_pybind(py::reinterpret_steal<py::object>(decoded));
  });
}

Object Object::boolean(bool value) { return from_pybind(py::bool_(value)); }

Object Object::integer(std::int64_t value) {
  return python_call([&] { return from_pybind(py::int_(value)); });
}

Object Object::real(double value) {
  return python_call([&] { return from_pybind(py::float_(value)); });
}

Object Object::list(const std::vector<Object>& items) {
  return python_call([&] {
    py::list list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) list[i] = as_pybind(items[i]);
    return from_pybind(std::move(list));
  });
}

// An empty Object counts as None without touching Python.
bool Object::is_none() const { return !handle_ || handle_->value().is_none(); }

Object Object::attr(const char* name) const {
  return python_call([&] { return from_pybind(as_pybind(*this).attr(name)); });
}

std::optional<Object> Object::optional_attr(const char* name) const {
  return python_call([&]() -> std::optional<Object> {
    const py::object self = as_pybind(*this);
    try {
      const py::object value = self.attr(name);
      if (value.is_none()) return std::nullopt;
      return from_pybind(value);
    } catch (py::error_already_set& error) {
      // Only AttributeError means absent; any other error raised by the lookup, for example inside
      // a property, still propagates.
      if (!error.matches(PyExc_AttributeError)) throw;
      return std::nullopt;
    }
  });
}

Object Object::call(const Args& args, const Kwargs& kwargs) const {
  return python_call([&] {
    const py::tuple tuple = make_tuple(args);
    const py::dict dict = make_kwargs(kwargs);
    PyObject* result =
        PyObject_Call(as_pybind(*this).ptr(), tuple.ptr(), kwargs.empty() ? nullptr : dict.ptr());
    if (result == nullptr) throw py::error_already_set();
    return from_pybind(py::reinterpret_steal<py::object>(result));
  });
}

Object Object::call_method(const char* name, const Args& args, const Kwargs& kwargs) const {
  // Two python_call steps; an AttributeError from the lookup comes out of attr before anything is
  // called.
  return attr(name).call(args, kwargs);
}

Object Object::item(std::string_view key) const {
  return python_call(
      [&] { return from_pybind(as_pybind(*this)[py::str(key.data(), key.size())]); });
}

void Object::for_each(const std::function<void(const Object&)>& visit) const {
  python_call([&] {
    for (const py::handle item : as_pybind(*this)) {
      // Each borrowed item is wrapped with its own reference. visit runs inside the same
      // python_call with the GIL held.
      visit(from_pybind(py::reinterpret_borrow<py::object>(item)));
    }
  });
}

std::string Object::str() const {
  return python_call([&] {
    // Through a handle, so that str() runs even for a str subclass.
    const py::object self = as_pybind(*this);
    return std::string(py::str(py::handle(self)));
  });
}

std::string Object::bytes() const {
  return python_call([&] {
    const py::object self = as_pybind(*this);
    if (!PyBytes_Check(self.ptr())) {
      // Sets a Python TypeError so that a non-bytes value leaves through the same path as any
      // other Python error.
      PyErr_Format(PyExc_TypeError, "expected bytes, not %s", Py_TYPE(self.ptr())->tp_name);
      throw_if_error_set();
    }
    return std::string(py::reinterpret_borrow<py::bytes>(self));
  });
}

std::string Object::printed_str() const {
  return python_call([&] {
    const py::object self = as_pybind(*this);
    std::optional<std::string> text = printed_text(self);
    // printed_text leaves str()'s Python error set, and error_already_set picks it up.
    if (!text) throw py::error_already_set();
    return std::move(*text);
  });
}

bool Object::truth() const {
  // Building py::bool_ runs Python's truth test, which may raise.
  return python_call([&] { return static_cast<bool>(py::bool_(as_pybind(*this))); });
}

bool Object::equals(const Object& other) const {
  return python_call([&] { return as_pybind(*this).equal(as_pybind(other)); });
}

std::int64_t Object::to_int() const {
  return python_call([&] {
    // int() first, as Python converts; then the 64-bit range check, whose
    // failure is Python's OverflowError rather than a cast error.
    const py::int_ number(as_pybind(*this));
    // PyLong_AsLongLong sets OverflowError and returns -1 outside 64 bits. For example, 2**63
    // fails, while 3.9 first becomes 3 through int().
    const long long value = PyLong_AsLongLong(number.ptr());
    throw_if_error_set();
    return static_cast<std::int64_t>(value);
  });
}

double Object::to_double() const {
  // Converts as float() does, and Python errors are converted like any other.
  return python_call([&] { return py::float_(as_pybind(*this)).cast<double>(); });
}

}  // namespace velmora::model_host
