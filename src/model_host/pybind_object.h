#pragma once

// The pybind11 side of Object and of Python errors: for model_host's own code
// and the binding layer, never for the runners.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "src/model_host/object.h"

namespace velmora::model_host {

class Object::Handle {
 public:
  explicit Handle(pybind11::object value) noexcept : value_(std::move(value)) {}
  const pybind11::object& value() const noexcept { return value_; }
  // Lets go of the object without touching it: for after the interpreter ended.
  void forget() noexcept { value_.release(); }

 private:
  pybind11::object value_;
};

// An Object holding `value` (None when `value` holds nothing). The GIL must be
// held; the Object may then be copied and dropped anywhere.
Object from_pybind(pybind11::object value);

// The pybind11 object behind `value`; None for an empty Object.
pybind11::object as_pybind(const Object& value);

// str(value) as UTF-8 with lone surrogates escaped ("\udcff"), as Python's
// standard error prints text with "backslashreplace"; nothing when str()
// itself fails (its Python error is left set).
std::optional<std::string> printed_text(pybind11::handle value);

// Defined in python_host.cpp (see python_host.h).
void act_on_pending_stop();

// Turns a Python exception that pybind11 caught into the C++ error the
// runners see (see python_errors.h). Needs the GIL.
[[noreturn]] void throw_python_error(pybind11::error_already_set& error);

// Runs `work`, which calls into Python through pybind11, and lets a Python
// exception leave it only as the matching C++ error. A Ctrl+C or SIGTERM
// whose exception Python dropped on the way (raised inside a finalizer) ends
// the job when the call returns.
template <class Work>
decltype(auto) python_call(Work&& work) {
  try {
    if constexpr (std::is_void_v<decltype(std::forward<Work>(work)())>) {
      std::forward<Work>(work)();
      act_on_pending_stop();
    } else {
      decltype(auto) result = std::forward<Work>(work)();
      act_on_pending_stop();
      return result;
    }
  } catch (pybind11::error_already_set& error) {
    throw_python_error(error);
  }
}

}  // namespace velmora::model_host

// Lets bound functions take and return Object directly: any Python value
// converts to an Object, and an Object converts back to the same value.
namespace pybind11::detail {

template <>
struct type_caster<velmora::model_host::Object> {
  PYBIND11_TYPE_CASTER(velmora::model_host::Object, const_name("object"));

  bool load(handle source, bool) {
    value = velmora::model_host::from_pybind(reinterpret_borrow<object>(source));
    return true;
  }

  static handle cast(const velmora::model_host::Object& source, return_value_policy, handle) {
    return velmora::model_host::as_pybind(source).release();
  }
};

}  // namespace pybind11::detail
