// The console on POSIX systems: bytes as they are, "\n" lines.
#include "src/platform/console.h"

namespace velmora::platform {

void write_console_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string_view platform_newline() { return "\n"; }

}  // namespace velmora::platform
