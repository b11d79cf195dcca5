#pragma once

#include <string>
#include <system_error>

// The system's error codes and the texts Python shows for them.
namespace velmora::platform {

// What Python says of a text holding a NUL where the system wants a name or
// an argument: "embedded null byte" on POSIX, "embedded null character" on
// Windows, where the text is converted to wide characters first.
const char* embedded_null_message();

// The label OSError puts before the error number: "[Errno " or, for a
// Windows error code, "[WinError ".
const char* os_error_label(const std::error_code& error);

// The POSIX error number Python's OSError carries for `error`, which selects
// its subclass (ENOENT: FileNotFoundError), or 0 when there is none. Windows
// codes are mapped here, not by the C++ library, whose mapping differs
// between toolchains.
int posix_error_number(const std::error_code& error);

// The system's text for `error` as Python shows it (on Windows without the
// period and line break FormatMessage ends with).
std::string os_error_message(const std::error_code& error);

// errno as an error code, read right after the C or POSIX call that failed.
std::error_code last_errno();

// The system's own code of the call that just failed: errno on POSIX,
// GetLastError() on Windows.
std::error_code last_system_error();

}  // namespace velmora::platform
