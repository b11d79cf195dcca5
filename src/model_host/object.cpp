#include "src/model_host/object.h"

#include <Python.h>

#include "src/model_host/gil.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"

namespace velmora::model_host {
namespace {

// Throws the pending Python error when `result` is null, else returns it owned.
Object checked(PyObject* result) {
  if (result == nullptr) throw_current_python_error();
  return Object::steal(result);
}

Object make_tuple(const Args& args) {
  Object tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyObject* item = args[i].ptr();
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple;
}

Object make_kwargs(const Kwargs& kwargs) {
  if (kwargs.empty()) return Object();
  Object dict = checked(PyDict_New());
  for (const auto& [key, value] : kwargs) {
    if (PyDict_SetItemString(dict.ptr(), key.c_str(), value.ptr()) < 0) {
      throw_current_python_error();
    }
  }
  return dict;
}

}  // namespace

Object Object::steal(PyObject* owned) { return Object(owned); }

Object Object::borrow(PyObject* borrowed) {
  Py_INCREF(borrowed);
  return Object(borrowed);
}

Object Object::text(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Object Object::boolean(bool value) { return borrow(value ? Py_True : Py_False); }

Object Object::integer(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

Object Object::real(double value) { return checked(PyFloat_FromDouble(value)); }

Object Object::list(const std::vector<Object>& items) {
  Object result = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].ptr();
    Py_INCREF(item);
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return result;
}

Object::Object(const Object& other) : ptr_(other.ptr_) {
  if (ptr_ != nullptr) {
    GilHold gil;
    Py_INCREF(ptr_);
  }
}

Object::Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

Object& Object::operator=(Object other) noexcept {
  std::swap(ptr_, other.ptr_);
  return *this;
}

Object::~Object() {
  // After the interpreter has ended the object is gone with it; touching it
  // then would crash the process at exit. While it shuts down (a worker's
  // runtime released with the modules), the reference is still given back.
  if (ptr_ == nullptr || interpreter_ended()) return;
  GilHold gil;
  Py_DECREF(ptr_);
}

PyObject* Object::ptr() const noexcept { return ptr_ != nullptr ? ptr_ : Py_None; }

bool Object::is_none() const { return ptr() == Py_None; }

Object Object::attr(const char* name) const { return checked(PyObject_GetAttrString(ptr(), name)); }

std::optional<Object> Object::optional_attr(const char* name) const {
  PyObject* value = PyObject_GetAttrString(ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current_python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  Object result = steal(value);
  if (result.is_none()) return std::nullopt;
  return result;
}

Object Object::call(const Args& args, const Kwargs& kwargs) const {
  const Object tuple = make_tuple(args);
  const Object dict = make_kwargs(kwargs);
  return checked(PyObject_Call(ptr(), tuple.ptr(), dict.is_none() ? nullptr : dict.ptr()));
}

Object Object::call_method(const char* name, const Args& args, const Kwargs& kwargs) const {
  return attr(name).call(args, kwargs);
}

Object Object::item(std::string_view key) const {
  const Object key_object = text(key);
  return checked(PyObject_GetItem(ptr(), key_object.ptr()));
}

void Object::for_each(const std::function<void(const Object&)>& visit) const {
  const Object iterator = checked(PyObject_GetIter(ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) visit(steal(next));
  if (PyErr_Occurred()) throw_current_python_error();
}

std::string Object::str() const {
  const Object text_object = checked(PyObject_Str(ptr()));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text_object.ptr(), &size);
  if (data == nullptr) throw_current_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

bool Object::truth() const {
  const int result = PyObject_IsTrue(ptr());
  if (result < 0) throw_current_python_error();
  return result == 1;
}

std::int64_t Object::to_int() const {
  const Object number = checked(PyNumber_Long(ptr()));
  const long long value = PyLong_AsLongLong(number.ptr());
  if (value == -1 && PyErr_Occurred()) throw_current_python_error();
  return value;
}

double Object::to_double() const {
  const Object number = checked(PyNumber_Float(ptr()));
  const double value = PyFloat_AsDouble(number.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw_current_python_error();
  return value;
}

}  // namespace velmora::model_host
