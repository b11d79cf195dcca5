// Program paths on POSIX systems: the running program through /proc.
#include "src/platform/program_paths.h"

#include <system_error>

namespace velmora::platform {

std::optional<std::filesystem::path> program_path_for_interpreter() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self;
}

bool interpreter_needs_home() { return false; }

}  // namespace velmora::platform
