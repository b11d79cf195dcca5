/*
 * Converts between the program's JSON values and Python objects, giving what json.loads and
 * json.dumps would give. to_python and from_python run inside python_call, so Python errors leave
 * as C++ errors and a pending stop is acted on. from_python walks the value recursively, and each
 * list, tuple or dict is entered through a ContainerScope. The scope tracks the containers open on
 * the current path in one shared vector and counts against Python's recursion limit. Integers
 * beyond 64 bits and text with lone surrogates travel as JSON binary values through the common
 * helpers.
 */
#include "src/model_host/json_bridge.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "src/common/errors.h"
#include "src/model_host/pybind_object.h"

namespace py = pybind11;

namespace velmora::model_host {
namespace {

using common::Json;

// A new reference from the C API; a null one is the pending Python error.
py::object checked(PyObject* result) {
  // reinterpret_steal takes over the new reference without adding another.
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Beyond 64 bits an int is kept as its decimal text, as json.dumps writes it.
Json integer_from_python(py::handle value) {
  // Tries signed 64 bits first; overflow is +1 for too large and -1 for too small. Positive
  // overflow then tries unsigned, so 2**63 up to 2**64-1 stay numbers. Anything else, such as
  // 2**64 or -2**63-1, becomes decimal text through big_integer.
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a real value, so only the error check tells a failure apart.
  if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) return Json(static_cast<std::int64_t>(small));
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return Json(static_cast<std::uint64_t>(big));
    }
    // Drops the OverflowError from the unsigned attempt before falling back to text.
    PyErr_Clear();
  }
  // The number's own digits, not str(): an int subclass may print otherwise.
  return common::big_integer(std::string(py::str(checked(PyNumber_ToBase(value.ptr(), 10)))));
}

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// A dict key as json.dumps writes it.
std::string key_text(py::handle key) {
  // True and False are matched before the int check because bool is an int subclass, and repr
  // would otherwise give "True".
  if (py::isinstance<py::str>(key)) return py::str(key);
  if (key.ptr() == Py_True) return "true";
  if (key.ptr() == Py_False) return "false";
  if (key.is_none()) return "null";
  if (PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr())) return py::repr(key);
  throw common::TypeError("keys must be str, int, float, bool or None, not " + type_name(key));
}

// Enters a container: guards against self-reference and runaway nesting.
class ContainerScope {
 public:
  // Compares identity only with the containers open on the current path, so one list appearing
  // twice side by side is fine and only a container inside itself fails. The push comes after both
  // checks, so a throw leaves `open` and the recursion depth as they were.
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

// Order matters: bool is tested before int, so True becomes JSON true and not 1. Subclasses of
// int, float, str, list, tuple and dict pass these checks and convert like their base type.
Json convert_from_python(py::handle value, std::vector<PyObject*>& open) {
  PyObject* p = value.ptr();
  if (value.is_none()) return Json(nullptr);
  if (PyBool_Check(p)) return Json(p == Py_True);
  if (PyLong_Check(p)) return integer_from_python(value);
  if (PyFloat_Check(p)) return Json(PyFloat_AsDouble(p));
  if (PyUnicode_Check(p)) return Json(std::string(py::str(value)));
  if (PyList_Check(p) || PyTuple_Check(p)) {
    ContainerScope scope(p, open);
    Json array = Json::array();
    // Items keep their order, and each is converted with the same `open` vector.
    for (const py::handle item : value) array.push_back(convert_from_python(item, open));
    return array;
  }
  if (PyDict_Check(p)) {
    ContainerScope scope(p, open);
    // Keys that json.dumps writes alike (1 and "1") are one member here.
    common::ObjectBuilder object;
    for (const auto& [key, member] : py::reinterpret_borrow<py::dict>(value)) {
      object.add(key_text(key), convert_from_python(member, open));
    }
    return object.take();
  }
  if (const std::optional<Object> fspath =
          from_pybind(py::reinterpret_borrow<py::object>(value)).optional_attr("__fspath__")) {
    const py::object text = as_pybind(fspath->call());
    if (PyUnicode_Check(text.ptr())) return Json(std::string(py::str(py::handle(text))));
  }
  throw common::TypeError("Object of type " + type_name(value) + " is not JSON serializable");
}

// The str json.loads gives for a text of any code points, lone surrogates
// included.
py::object python_text(std::string_view generalised_utf8) {
  // "surrogatepass" lets the UTF-8 form of a surrogate code point decode to that lone surrogate
  // instead of failing.
  return checked(PyUnicode_DecodeUTF8(
      generalised_utf8.data(), static_cast<Py_ssize_t>(generalised_utf8.size()), "surrogatepass"));
}

// Dict members are inserted in JSON member order, which the dict keeps. Keys go through
// python_text so that a key with a lone surrogate still decodes. Of the binary values, only big
// integers (parsed in base 10) and lone-surrogate text convert; any other binary value is a
// ValueError.
py::object python_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      return py::str(text.data(), text.size());
    }
    case Json::value_t::array: {
      // The list is sized up front and filled by index.
      py::list list(value.size());
      std::size_t index = 0;
      for (const auto& item : value) list[index++] = python_value(item);
      return list;
    }
    case Json::value_t::object: {
      py::dict dict;
      for (const auto& [key, member] : value.items()) {
        dict[python_text(common::key_generalised_utf8(key))] = python_value(member);
      }
      return dict;
    }
    case Json::value_t::binary:
      if (common::is_big_integer(value)) {
        return checked(PyLong_FromString(common::big_integer_text(value).c_str(), nullptr, 10));
      }
      if (common::is_lone_surrogate_text(value))
        return python_text(common::generalised_utf8(value));
      [[fallthrough]];
    default:
      throw common::ValueError("Unsupported JSON value");
  }
}

}  // namespace

Object to_python(const Json& value) {
  return python_call([&] { return from_pybind(python_value(value)); });
}

Json from_python(const Object& value) {
  return python_call([&] {
    // A fresh vector for each call; it is empty again when the conversion returns.
    std::vector<PyObject*> open_containers;
    return convert_from_python(as_pybind(value), open_containers);
  });
}

}  // namespace velmora::model_host
