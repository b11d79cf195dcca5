#pragma once

#include <filesystem>

namespace velmora::common {

// What Python's Path.resolve() (strict=False) gives for `path`: absolute,
// every symbolic link resolved as far as the links lead, also a link whose
// target does not exist (its target text takes its place and the rest is
// appended), ".." taken after the link before it is resolved, the parts that
// do not exist kept in normal form. A link loop throws RuntimeError
// "Symlink loop from '<path>'"; a working directory that cannot be read
// throws OSError.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace velmora::common
