/*
 * Wraps process-wide edits a runner makes through python_host's calls. It adds sys.path entries
 * once by exact text and performs `from ... import` with Python's own failure. It registers DLL
 * directories with os.add_dll_directory and reads and writes PATH through os.environ. Kept
 * registration handles go into one Python list, created on first use and never emptied, so those
 * registrations stay open.
 */
#include "src/model_host/runtime_environment.h"

#include "src/model_host/pybind_object.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"

namespace velmora::model_host {
namespace {

// Handles whose registrations must outlive every job of the process, kept in
// a Python list so a module can show it. Objects tolerate being released after
// the interpreter has ended.
const Object& dll_directory_handles() {
  // Created on the first call, which therefore needs a running interpreter; the static keeps it
  // for the rest of the process.
  static const Object handles = Object::list({});
  return handles;
}

std::optional<Object> os_add_dll_directory() {
  return import_module("os").optional_attr("add_dll_directory");
}

// Matches the kept exception object itself, so subclasses such as FileNotFoundError count as
// OSError too.
bool is_os_error(const PythonError& error) {
  return PyErr_GivenExceptionMatches(as_pybind(error.exception()).ptr(), PyExc_OSError) != 0;
}

}  // namespace

bool sys_path_insert_front_if_absent(std::string_view entry) {
  if (sys_path_contains(entry)) return false;
  sys_path_insert_front(entry);
  return true;
}

bool sys_path_append_if_absent(std::string_view entry) {
  if (sys_path_contains(entry)) return false;
  sys_path_append(entry);
  return true;
}

Object import_from(const std::string& module, const char* name) {
  const Object imported = import_module(module);
  // hasattr, not optional_attr: an attribute that is None is still there.
  const Object hasattr = import_module("builtins").attr("hasattr");
  // The truth of hasattr decides; a false result falls through to build the ImportError message.
  if (hasattr.call({imported, Object::text(name)}).truth()) return imported.attr(name);
  const std::optional<Object> file = imported.optional_attr("__file__");
  const std::string where = file ? file->str() : "unknown location";
  const std::string message =
      "cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")";
  // Set as Python's current error so error_already_set fetches it and throw_python_error raises it
  // as an ImportFailure, as a failed import would be.
  PyErr_SetString(PyExc_ImportError, message.c_str());
  pybind11::error_already_set error;
  throw_python_error(error);
}

DllDirectoryOutcome add_dll_directory_ignoring_os_error(std::string_view path) {
  const std::optional<Object> add = os_add_dll_directory();
  if (!add) return DllDirectoryOutcome::unsupported;
  try {
    add->call({Object::file_name(path)});
  } catch (const PythonError& error) {
    // Any other Python error is rethrown unchanged.
    if (!is_os_error(error)) throw;
    return DllDirectoryOutcome::refused;
  }
  return DllDirectoryOutcome::added;
}

bool add_dll_directory_kept(std::string_view path) {
  const std::optional<Object> add = os_add_dll_directory();
  if (!add) return false;
  // Appended only after the call returns, so a registration that raises leaves the list as it was.
  dll_directory_handles().call_method("append", {add->call({Object::file_name(path)})});
  return true;
}

DllDirectoryOutcome add_dll_directory_kept_ignoring_os_error(std::string_view path) {
  try {
    return add_dll_directory_kept(path) ? DllDirectoryOutcome::added
                                        : DllDirectoryOutcome::unsupported;
  } catch (const PythonError& error) {
    if (!is_os_error(error)) throw;
    return DllDirectoryOutcome::refused;
  }
}

std::vector<Object> kept_dll_directory_handles() {
  std::vector<Object> handles;
  dll_directory_handles().for_each([&](const Object& handle) { handles.push_back(handle); });
  return handles;
}

const Object& kept_dll_directory_handle_list() { return dll_directory_handles(); }

std::string path_list_separator() { return import_attribute("os", "pathsep").str(); }

std::vector<std::string> read_path_variable(std::string_view separator) {
  const std::string value = get_environment("PATH").value_or("");
  std::vector<std::string> pieces;
  if (value.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    // With ";" as separator, "a;;b" gives "a", "", "b" and "a;" gives "a", ""; the last piece is
    // taken when find returns npos, since substr then runs to the end.
    const std::size_t end = value.find(separator, start);
    pieces.push_back(value.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + separator.size();
  }
}

std::vector<std::string> read_path_variable(char separator) {
  return read_path_variable(std::string_view(&separator, 1));
}

// Empty pieces are kept, so writing what read_path_variable returned gives back the same text; an
// empty vector sets PATH to "" rather than removing it.
void write_path_variable(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string value;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) value += separator;
    value += pieces[i];
  }
  set_environment("PATH", value);
}

void write_path_variable(const std::vector<std::string>& pieces, char separator) {
  write_path_variable(pieces, std::string_view(&separator, 1));
}

}  // namespace velmora::model_host
