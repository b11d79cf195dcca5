#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Forward declaration of CPython's object type keeps Python.h out of callers.
struct _object;
using PyObject = _object;

namespace velmora::model_host {

class Object;
using Args = std::vector<Object>;
using Kwargs = std::vector<std::pair<std::string, Object>>;

// A reference to a Python object: a model, a tensor, a library handle, or a
// plain value. Every operation needs the interpreter running and this thread
// holding the GIL (the job's thread always does, except inside without_gil);
// a Python exception raised by an operation is thrown as the matching C++
// error (see python_errors.h). Releasing the last reference is safe from any
// thread, also while the interpreter shuts down; once it has ended, it is
// skipped. A default-constructed (or moved-from) Object is None and holds no
// reference, so it may exist before the interpreter starts.
class Object {
 public:
  // None.
  Object() noexcept : ptr_(nullptr) {}
  // Takes over one strong reference to `owned` (which must not be null).
  static Object steal(PyObject* owned);
  // Adds a strong reference to `borrowed`.
  static Object borrow(PyObject* borrowed);

  static Object text(std::string_view utf8);
  static Object boolean(bool value);
  static Object integer(std::int64_t value);
  static Object real(double value);
  static Object list(const std::vector<Object>& items);

  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(Object other) noexcept;
  ~Object();

  bool is_none() const;
  // getattr(self, name); a missing attribute is an AttributeError.
  Object attr(const char* name) const;
  // getattr(self, name, None): a missing attribute, or one that is None, is absent.
  std::optional<Object> optional_attr(const char* name) const;
  // self(*args, **kwargs), keywords in the given order.
  Object call(const Args& args = {}, const Kwargs& kwargs = {}) const;
  // self.name(*args, **kwargs).
  Object call_method(const char* name, const Args& args = {}, const Kwargs& kwargs = {}) const;
  // self[key] for a text key.
  Object item(std::string_view key) const;
  // Iterates self to its end, calling `visit` with each item.
  void for_each(const std::function<void(const Object&)>& visit) const;

  // str(self) as UTF-8.
  std::string str() const;
  // bool(self).
  bool truth() const;
  // int(self); a value outside 64 bits is an OverflowError.
  std::int64_t to_int() const;
  // float(self).
  double to_double() const;

  // The underlying object, borrowed; for the binding layer.
  PyObject* ptr() const noexcept;

 private:
  explicit Object(PyObject* owned) noexcept : ptr_(owned) {}
  PyObject* ptr_;
};

}  // namespace velmora::model_host
