#pragma once

#include <filesystem>
#include <optional>

// Where the running program and the interpreter it embeds are.
namespace velmora::platform {

// The running program's own path for the embedded interpreter to take as its
// executable, or nothing where the system tells the interpreter itself
// (Windows) or cannot tell (no /proc). Otherwise Python looks for "python3" on
// PATH to place itself, and would take whatever python3 comes first there as
// sys.executable and as the start of its search for the standard library.
std::optional<std::filesystem::path> program_path_for_interpreter();

// Whether the embedded interpreter must be told its home (the toolkit
// environment's base installation): on Windows Python looks for its library
// only beside the program and beside its DLL.
bool interpreter_needs_home();

}  // namespace velmora::platform
