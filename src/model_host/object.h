#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::model_host {

class Object;
using Args = std::vector<Object>;
using Kwargs = std::vector<std::pair<std::string, Object>>;

// A reference to a Python object: a model, a tensor, a library handle, or a
// plain value. Every operation needs the interpreter running and this thread
// holding the GIL (the job's thread always does, except inside without_gil);
// a Python exception raised by an operation is thrown as the matching C++
// error (see python_errors.h). Copies share one reference, so copying and
// destroying an Object needs no GIL; releasing the last copy is safe from any
// thread, also while the interpreter shuts down, and skipped once it has
// ended. A default-constructed (or moved-from) Object is None and holds no
// reference, so it may exist before the interpreter starts.
class Object {
 public:
  // The pybind11 object behind an Object; defined for the binding layer in
  // pybind_object.h, so that this header stays free of Python.
  class Handle;

  // None.
  Object() noexcept = default;
  // Shares `handle`; a null handle is None. For pybind_object.h.
  explicit Object(std::shared_ptr<const Handle> handle) noexcept : handle_(std::move(handle)) {}

  static Object text(std::string_view utf8);
  // The str Python makes of a file name's bytes (os.fsdecode): UTF-8, with
  // bytes that are not UTF-8 as lone surrogates, as a directory listing
  // gives them.
  static Object file_name(std::string_view bytes);
  static Object boolean(bool value);
  static Object integer(std::int64_t value);
  static Object real(double value);
  static Object list(const std::vector<Object>& items);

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
  // The contents of a bytes object (a TypeError for anything else).
  std::string bytes() const;

  // str(self) as standard error prints it: UTF-8, with a lone surrogate (a
  // file name's undecodable byte) written as its escape "\udcff" where str()
  // would fail.
  std::string printed_str() const;
  // bool(self).
  bool truth() const;
  // self == other, as Python compares (1 == True, 2 != True).
  bool equals(const Object& other) const;
  // int(self); a value outside 64 bits is an OverflowError.
  std::int64_t to_int() const;
  // float(self).
  double to_double() const;

  // The shared handle; null for None. For pybind_object.h.
  const std::shared_ptr<const Handle>& handle() const noexcept { return handle_; }

 private:
  std::shared_ptr<const Handle> handle_;
};

}  // namespace velmora::model_host
