#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

// Walks of large folder trees (a Python environment's site-packages), made
// with whatever the system lists folders fastest with.
namespace velmora::platform {

struct DirectoryWalkFailure {
  std::error_code error;
  std::string path;  // the folder that could not be listed
};

// The path texts of the folders in the tree at `root` (itself included)
// holding an entry whose name `wanted` accepts. Links to folders are listed
// but not entered; a folder that may not be opened (and, on POSIX, one whose
// path is past the system's limit) is skipped, as os.walk skips it. A root
// that is not a readable folder holds nothing. `wanted` may be called from
// several threads at once. A folder that opens but cannot be listed ends the
// walk: `failure` then says which and why.
std::unordered_set<std::string> find_directories_holding(
    const std::filesystem::path& root, const std::function<bool(std::string_view)>& wanted,
    DirectoryWalkFailure& failure);

}  // namespace velmora::platform
