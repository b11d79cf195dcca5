#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::common {

// What Python's Path.resolve() (strict=False) gives for `path`: absolute,
// every symbolic link resolved as far as the links lead, also a link whose
// target does not exist (its target text takes its place and the rest is
// appended), ".." taken after the link before it is resolved, the parts that
// do not exist kept in normal form. A link loop throws RuntimeError
// "Symlink loop from '<path>'"; a working directory that cannot be read
// throws OSError.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Python's ntpath.realpath(text, strict=False), which resolve_path is on
// Windows, where the system resolves paths: the final path of the opened file
// or folder (its on-disk spelling, long names for 8.3 names, links and
// junctions followed) without the "\\?\" the system puts before it, the part
// that does not exist appended as given; the text in normal form. Throws
// OSError naming the path for a failure Python's resolve does not pass over.
// Only Windows can answer it.
std::string resolve_windows_path(std::string_view text);

}  // namespace velmora::common
