#pragma once

#include <pybind11/pybind11.h>

#include <bit>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/unicode_text.h"
#include "src/model_host/python_host.h"
// Bound functions take and return model_host::Object directly: the type caster
// there hands Python values across unchanged.
#include "src/model_host/pybind_object.h"

namespace velmora::python {

// Prepares an extension module (guest mode): objects it keeps are released
// until the interpreter has ended, and the C++ errors of the runners turn back
// into Python exceptions. A Python exception that crossed C++ is raised again
// unchanged (KeyboardInterrupt and SystemExit included); our own errors become
// the Python type they name with the same message (ValueError, TypeError,
// KeyError, OverflowError, AttributeError, RuntimeError; an OS error the
// OSError subclass of its errno with errno and filename; a failed child
// process subprocess.CalledProcessError with returncode and cmd); a
// command-line exit prints its text and raises SystemExit with its status.
void init_guest_module();

// The text of a path argument given as str or os.PathLike, in the platform's
// normal form (what str(Path(value)) gives).
std::string path_argument(pybind11::handle value);

// Writes text to sys.stdout or sys.stderr.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// `function` as a bound function that runs with the GIL released
// (model_host::without_gil, the one way the modules release it): its
// arguments are converted before and its result after, with the GIL held.
template <class Result, class... Args>
auto without_gil(Result (*function)(Args...)) {
  return [function](Args... args) -> Result {
    std::optional<Result> result;
    model_host::without_gil([&] { result.emplace(function(std::forward<Args>(args)...)); });
    return std::move(*result);
  };
}

}  // namespace velmora::python

namespace pybind11::detail {

// Every text of code points crosses between Python and C++ as UTF-32 in the
// machine's byte order, copied straight from and into the str's own code
// points: the UTF-8 round trip this replaced cost two or three times as much
// on large texts. The byte order is always given, because the UTF-32 decoder
// would otherwise read a leading U+FEFF as a byte-order mark and drop it.
// Anything but a str, or a str holding a lone surrogate, does not convert.
template <class Text>
struct code_point_text_caster {
  bool load(handle source, bool) {
    if (!PyUnicode_Check(source.ptr())) return false;
    const Py_ssize_t length = PyUnicode_GetLength(source.ptr());
    if (length < 0) throw error_already_set();
    storage.resize(static_cast<std::size_t>(length));
    static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
    if (length > 0 && PyUnicode_AsUCS4(source.ptr(), reinterpret_cast<Py_UCS4*>(storage.data()),
                                       length, 0) == nullptr) {
      throw error_already_set();
    }
    if (!velmora::common::all_encodable(storage)) return false;
    value = storage;
    return true;
  }

  static handle cast(std::u32string_view text, return_value_policy, handle) {
    // A lone surrogate or a value past U+10FFFF fails with encode_utf8's
    // ValueError, as before, not with the decoder's UnicodeDecodeError.
    if (!velmora::common::all_encodable(text)) velmora::common::encode_utf8(text);
    int byte_order = std::endian::native == std::endian::little ? -1 : 1;
    PyObject* result = PyUnicode_DecodeUTF32(
        reinterpret_cast<const char*>(text.data()),
        static_cast<Py_ssize_t>(text.size() * sizeof(char32_t)), nullptr, &byte_order);
    if (result == nullptr) throw error_already_set();
    return result;
  }

  PYBIND11_TYPE_CASTER(Text, const_name("str"));
  std::u32string storage;
};

template <>
struct type_caster<std::u32string> : code_point_text_caster<std::u32string> {};
template <>
struct type_caster<std::u32string_view> : code_point_text_caster<std::u32string_view> {};

}  // namespace pybind11::detail
