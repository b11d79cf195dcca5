#pragma once

#include <string_view>

// Python's Path.exists() and Path.is_dir() on path texts: a missing path, a
// file in the way of a folder or a link loop simply gives false; any other
// failure (no permission) throws OSError naming the path.
namespace velmora::scribe_runner {

bool path_exists(std::string_view text);
bool is_directory(std::string_view text);

}  // namespace velmora::scribe_runner
