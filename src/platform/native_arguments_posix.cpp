// The process's arguments on POSIX systems: argv holds them as they are.
#include "src/platform/native_arguments.h"

namespace velmora::platform {

bool arguments_in_argv() { return true; }

std::vector<std::u16string> wide_command_line_arguments(std::error_code& error) {
  error = std::make_error_code(std::errc::not_supported);
  return {};
}

}  // namespace velmora::platform
