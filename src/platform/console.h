#pragma once

#include <cstdio>
#include <string_view>

// The console and the conventions of text a user sees.
namespace velmora::platform {

// The exit status of a console program whose job was ended by Ctrl+C: 130 as
// a shell reports it, and on Windows STATUS_CONTROL_C_EXIT.
#ifdef _WIN32
inline constexpr int INTERRUPTED_EXIT_STATUS = static_cast<int>(0xC000013A);
#else
inline constexpr int INTERRUPTED_EXIT_STATUS = 130;
#endif

// Writes the UTF-8 `text` to `stream` (stdout or stderr), bytes as they are:
// a pipe or file receives UTF-8, which is what the product decodes from the
// runner's pipes. A Windows console gets the same characters as UTF-16
// (WriteConsoleW), since it would show bytes in its own code page.
void write_console_text(std::FILE* stream, std::string_view text);

// The line separator of text-mode files: "\r\n" on Windows.
std::string_view platform_newline();

}  // namespace velmora::platform
