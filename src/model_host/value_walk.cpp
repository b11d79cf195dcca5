/*
 * Walks a Python value depth-first for a ValueVisitor: scalars as typed calls, lists, tuples and
 * dicts as a size call followed by their items, anything else as other. The containers currently
 * open are tracked, so one met inside itself is reported as a cycle, and nesting past
 * MAX_WALK_DEPTH is reported as other.
 */
#include "src/model_host/value_walk.h"

#include "src/model_host/pybind_object.h"
#include <algorithm>
#include <string>
#include <vector>


namespace velmora::model_host {
namespace {

Object borrowed(PyObject* p) { return from_pybind(pybind11::reinterpret_borrow<pybind11::object>(p)); }

class Walker {
 public:
  explicit Walker(ValueVisitor& visitor) : visitor_(visitor) {}

  void walk(PyObject* p) {
    if (p == Py_None) return visitor_.none();
    // Before PyLong_Check because bool is a subclass of int; True would otherwise arrive as the
    // integer 1.
    if (PyBool_Check(p)) return visitor_.boolean(p == Py_True);
    if (PyLong_Check(p)) return integer(p);
    if (PyFloat_Check(p)) return visitor_.real(PyFloat_AS_DOUBLE(p));
    if (PyUnicode_Check(p)) return text(p);
    const bool list = PyList_Check(p);
    const bool tuple = !list && PyTuple_Check(p);
    const bool dict = !list && !tuple && PyDict_Check(p);
    if (!list && !tuple && !dict) return visitor_.other(borrowed(p));
    // Only ancestors are in open_, so a list appearing twice side by side is walked twice; it is a
    // cycle only when it contains itself.
    if (std::find(open_.begin(), open_.end(), p) != open_.end()) {
      return visitor_.cycle(borrowed(p), list ? "[...]" : tuple ? "(...)" : "{...}");
    }
    if (open_.size() >= MAX_WALK_DEPTH) return visitor_.other(borrowed(p));
    open_.push_back(p);
    if (dict) {
      walk_dict(p);
    } else {
      walk_sequence(p, tuple);
    }
    open_.pop_back();
  }

 private:
  void integer(PyObject* p) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(p, &overflow);
    // Integers outside the long long range, such as 2**63, go to other as the object itself.
    if (overflow != 0) return visitor_.other(borrowed(p));
    visitor_.integer(value);
  }

  void text(PyObject* p) {
    const Py_ssize_t length = PyUnicode_GetLength(p);
    // One extra slot for the terminating zero the copy writes; the view given to the visitor
    // points into buffer_, which the next string overwrites.
    buffer_.resize(static_cast<std::size_t>(length) + 1);
    if (PyUnicode_AsUCS4(p, reinterpret_cast<Py_UCS4*>(buffer_.data()), length + 1, 1) == nullptr) {
      pybind11::error_already_set error;
      throw_python_error(error);
    }
    visitor_.text(std::u32string_view(buffer_.data(), static_cast<std::size_t>(length)));
  }

  void walk_sequence(PyObject* p, bool tuple) {
    const Py_ssize_t size = tuple ? PyTuple_GET_SIZE(p) : PyList_GET_SIZE(p);
    visitor_.sequence(static_cast<std::size_t>(size), tuple);
    for (Py_ssize_t i = 0; i < size; ++i) {
      walk(tuple ? PyTuple_GET_ITEM(p, i) : PyList_GET_ITEM(p, i));
    }
  }

  void walk_dict(PyObject* p) {
    visitor_.dict(static_cast<std::size_t>(PyDict_Size(p)));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(p, &position, &key, &value)) {
      walk(key);
      walk(value);
    }
  }

  ValueVisitor& visitor_;
  std::vector<PyObject*> open_;
  std::u32string buffer_;
};

}  // namespace

void walk_value(const Object& value, ValueVisitor& visitor) { Walker(visitor).walk(as_pybind(value).ptr()); }

}  // namespace velmora::model_host
