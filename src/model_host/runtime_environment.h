#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/model_host/object.h"

namespace velmora::model_host {

// Process-wide edits a runner makes so that a toolkit installed in its own
// environment can be imported. None of them is ever undone.

// Inserts `entry` at the front of sys.path unless an entry with exactly this
// text is already there. Returns whether it was inserted.
bool sys_path_insert_front_if_absent(std::string_view entry);

// Appends `entry` to sys.path unless an entry with exactly this text is
// already there. Returns whether it was appended.
bool sys_path_append_if_absent(std::string_view entry);

// `from <module> import <name>`: imports `module` and returns its attribute
// `name`. A module that cannot be found or loaded, and a missing attribute,
// both throw ImportFailure, the latter with Python's "cannot import name ..."
// message.
Object import_from(const std::string& module, const char* name);

// What one DLL-directory registration came to.
enum class DllDirectoryOutcome {
  added,        // os.add_dll_directory accepted the directory
  refused,      // it raised an OSError (a file, a vanished directory, ...)
  unsupported,  // os has no add_dll_directory (any platform but Windows)
};

// Calls os.add_dll_directory(path) when `os` offers it (looked up on every
// call). An OSError it raises is swallowed and reported as `refused`; any
// other error propagates. The returned handle is dropped: the registration
// stays in force because nothing closes it.
DllDirectoryOutcome add_dll_directory_ignoring_os_error(std::string_view path);

// Calls os.add_dll_directory(path) when `os` offers it and keeps the
// returned handle in the process's one list of kept handles, so the
// registration is never closed. Errors propagate. Returns whether it was
// registered.
bool add_dll_directory_kept(std::string_view path);

// As add_dll_directory_kept, but an OSError of the registration is swallowed
// and reported as `refused` (nothing is kept); any other error propagates.
DllDirectoryOutcome add_dll_directory_kept_ignoring_os_error(std::string_view path);

// The handles kept so far, oldest first (a snapshot).
std::vector<Object> kept_dll_directory_handles();

// The Python list holding the kept handles: created empty on first use, only
// ever appended to, alive until the process ends. A module exposes it so that
// Python code sees the registrations it keeps alive.
const Object& kept_dll_directory_handle_list();

// os.pathsep: the separator of the pieces of PATH on this platform.
std::string path_list_separator();

// The PATH variable as os.environ holds it now, split at every `separator`
// with empty pieces kept; an absent or empty PATH gives no pieces.
std::vector<std::string> read_path_variable(std::string_view separator);
std::vector<std::string> read_path_variable(char separator);

// Sets PATH in os.environ (and so in the process environment that children
// inherit) to `pieces` joined with `separator`.
void write_path_variable(const std::vector<std::string>& pieces, std::string_view separator);
void write_path_variable(const std::vector<std::string>& pieces, char separator);

}  // namespace velmora::model_host
