// Program paths on Windows: Python names the running program itself.
#include "src/platform/program_paths.h"

namespace velmora::platform {

std::optional<std::filesystem::path> program_path_for_interpreter() { return std::nullopt; }

bool interpreter_needs_home() { return true; }

}  // namespace velmora::platform
