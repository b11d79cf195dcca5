// Walks of folder trees on Windows, through the C++ library's directory
// iterator.
#include "src/platform/directory_walk.h"

#include "src/platform/native_files.h"

namespace velmora::platform {

namespace fs = std::filesystem;

std::unordered_set<std::string> find_directories_holding(
    const fs::path& root, const std::function<bool(std::string_view)>& wanted,
    DirectoryWalkFailure& failure) {
  failure = {};
  std::unordered_set<std::string> directories;
  std::error_code error;
  // Links to directories are listed but not entered (the iterator's default).
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  // A root that cannot be read as a folder holds nothing, as on POSIX.
  if (error) return directories;
  const fs::recursive_directory_iterator end;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::path& path = walk->path();
    if (wanted(native_path_text(path.filename()))) {
      directories.insert(native_path_text(path.parent_path()));
    }
  }
  if (error) failure = {error, native_path_text(root)};
  return directories;
}

}  // namespace velmora::platform
