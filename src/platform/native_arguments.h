#pragma once

#include <string>
#include <system_error>
#include <vector>

// The process's command-line arguments as the system holds them.
namespace velmora::platform {

// Whether `argv` as main receives it holds the arguments' own bytes (POSIX).
// On Windows it is in the ANSI code page, which cannot hold every character
// of a request path: the wide command line is the arguments' source there.
bool arguments_in_argv();

// Windows: the wide command line split as the C runtime splits it
// (CommandLineToArgvW), each argument in UTF-16 as the system gives it (not
// necessarily valid). Sets `error` when the system cannot split it. POSIX:
// ENOTSUP.
std::vector<std::u16string> wide_command_line_arguments(std::error_code& error);

}  // namespace velmora::platform
