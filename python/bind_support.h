#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/common/unicode_text.h"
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

// The program name argparse would show: the last part of sys.argv[0] as
// standard error prints it, or `fallback` when sys.argv is empty.
std::string prog_name(const std::string& fallback);

// sys.argv after the program name, each as the bytes os.fsencode gives: a
// file name that is not UTF-8, which Python carries with surrogate escapes,
// names the same file here.
std::vector<std::string> process_arguments();

// Writes text to sys.stdout or sys.stderr.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace velmora::python

namespace pybind11::detail {

// Every text of code points crosses between Python and C++ through UTF-8
// with its length, never through pybind11's UTF-32 codec, which reads a
// leading U+FEFF as a byte-order mark and drops it. Anything but a str (or a
// str holding a lone surrogate, which UTF-8 cannot carry) does not convert.
template <class Text>
struct code_point_text_caster {
  bool load(handle source, bool) {
    if (!PyUnicode_Check(source.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    storage = velmora::common::decode_utf8(std::string_view(utf8, static_cast<std::size_t>(size)));
    value = storage;
    return true;
  }

  static handle cast(std::u32string_view text, return_value_policy, handle) {
    const std::string utf8 = velmora::common::encode_utf8(text);
    PyObject* result =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr);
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
