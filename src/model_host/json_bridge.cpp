#include "src/model_host/json_bridge.h"

#include <Python.h>

#include <algorithm>
#include <vector>

#include "src/model_host/python_errors.h"

namespace velmora::model_host {
namespace {

using common::Json;

Object checked(PyObject* result) {
  if (result == nullptr) throw_current_python_error();
  return Object::steal(result);
}

// Beyond 64 bits an int is kept as its decimal text, as json.dumps writes it.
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
  // The number's own digits, not str(): an int subclass may print otherwise.
  return common::big_integer(checked(PyNumber_ToBase(value.ptr(), 10)).str());
}

std::string type_name(const Object& value) {
  return Object::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__").str();
}

// A dict key as json.dumps writes it.
std::string key_text(const Object& key) {
  PyObject* p = key.ptr();
  if (PyUnicode_Check(p)) return key.str();
  if (p == Py_True) return "true";
  if (p == Py_False) return "false";
  if (p == Py_None) return "null";
  if (PyLong_Check(p) || PyFloat_Check(p)) return Object::steal(PyObject_Repr(p)).str();
  throw common::TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
}

// Enters a container: guards against self-reference and runaway nesting.
class ContainerScope {
 public:
  ContainerScope(PyObject* container, std::vector<PyObject*>& open) : open_(open) {
    if (std::find(open.begin(), open.end(), container) != open.end()) {
      throw common::ValueError("Circular reference detected");
    }
    if (Py_EnterRecursiveCall(" while converting a request") != 0) {
      // At the recursion limit even describing Python's RecursionError fails.
      PyErr_Clear();
      throw common::ValueError("Request is nested too deeply");
    }
    open.push_back(container);
  }
  ~ContainerScope() {
    open_.pop_back();
    Py_LeaveRecursiveCall();
  }
  ContainerScope(const ContainerScope&) = delete;
  ContainerScope& operator=(const ContainerScope&) = delete;

 private:
  std::vector<PyObject*>& open_;
};

Json convert_from_python(const Object& value, std::vector<PyObject*>& open) {
  PyObject* p = value.ptr();
  if (p == Py_None) return Json(nullptr);
  if (PyBool_Check(p)) return Json(p == Py_True);
  if (PyLong_Check(p)) return integer_from_python(value);
  if (PyFloat_Check(p)) return Json(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) return Json(value.str());
  if (PyList_Check(p) || PyTuple_Check(p)) {
    ContainerScope scope(p, open);
    Json array = Json::array();
    value.for_each([&](const Object& item) { array.push_back(convert_from_python(item, open)); });
    return array;
  }
  if (PyDict_Check(p)) {
    ContainerScope scope(p, open);
    Json object = Json::object();
    PyObject* key = nullptr;
    PyObject* member = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(p, &position, &key, &member)) {
      object[key_text(Object::borrow(key))] = convert_from_python(Object::borrow(member), open);
    }
    return object;
  }
  if (const auto fspath = value.optional_attr("__fspath__")) {
    const Object text = fspath->call();
    if (PyUnicode_Check(text.ptr())) return Json(text.str());
  }
  throw common::TypeError("Object of type " + type_name(value) + " is not JSON serializable");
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
    case Json::value_t::binary:
      if (common::is_big_integer(value)) {
        return checked(PyLong_FromString(common::big_integer_text(value).c_str(), nullptr, 10));
      }
      [[fallthrough]];
    default:
      throw common::ValueError("Unsupported JSON value");
  }
}

Json from_python(const Object& value) {
  std::vector<PyObject*> open_containers;
  return convert_from_python(value, open_containers);
}

}  // namespace velmora::model_host
