// Error texts on POSIX systems: the system's own codes are errno values.
#include <cerrno>

#include "src/platform/error_text.h"

namespace velmora::platform {

const char* embedded_null_message() { return "embedded null byte"; }

const char* os_error_label(const std::error_code&) { return "[Errno "; }

int posix_error_number(const std::error_code& error) {
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  return errno_value ? error.value() : 0;
}

std::string os_error_message(const std::error_code& error) { return error.message(); }

std::error_code last_errno() { return {errno, std::generic_category()}; }

std::error_code last_system_error() { return last_errno(); }

}  // namespace velmora::platform
