#include "src/model_host/json_bridge.h"

#include <Python.h>

#include "src/model_host/python_errors.h"

namespace velmora::model_host {
namespace {

using common::Json;

Object checked(PyObject* result) {
  if (result == nullptr) throw_current_python_error();
  return Object::steal(result);
}

Json integer_from_python(const Object& value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw_current_python_error();
  if (overflow == 0) return Json(static_cast<std::int64_t>(small));
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return Json(static_cast<std::uint64_t>(big));
    }
    PyErr_Clear();
  }
  throw common::ValueError("Integer does not fit in 64 bits: " + value.str());
}

std::string type_name(const Object& value) {
  return Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__").str();
}

}  // namespace

Object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Object();
    case Json::value_t::boolean:
      return Object::boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return Object::integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return Object::real(value.get<double>());
    case Json::value_t::string:
      return Object::text(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Object> items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(to_python(item));
      return Object::list(items);
    }
    case Json::value_t::object: {
      Object dict = checked(PyDict_New());
      for (const auto& [key, member] : value.items()) {
        const Object key_object = Object::text(key);
        if (PyDict_SetItem(dict.ptr(), key_object.ptr(), to_python(member).ptr()) < 0) {
          throw_current_python_error();
        }
      }
      return dict;
    }
    default:
      throw common::ValueError("Unsupported JSON value");
  }
}

Json from_python(const Object& value) {
  PyObject* p = value.ptr();
  if (p == Py_None) return Json(nullptr);
  if (PyBool_Check(p)) return Json(p == Py_True);
  if (PyLong_Check(p)) return integer_from_python(value);
  if (PyFloat_Check(p)) return Json(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) return Json(value.str());
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Json array = Json::array();
    value.for_each([&](const Object& item) { array.push_back(from_python(item)); });
    return array;
  }
  if (PyDict_Check(p)) {
    Json object = Json::object();
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(p, &position, &key, &member)) {
      if (!PyUnicode_Check(key)) {
        throw common::ValueError("Request keys must be strings, not " +
                                 type_name(Object::borrow(key)));
      }
      object[Object::borrow(key).str()] = from_python(Object::borrow(member));
    }
    return object;
  }
  throw common::ValueError("Object of type " + type_name(value) + " is not JSON serializable");
}

}  // namespace velmora::model_host
