#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::common {

// Whether anything exists at `path`, following links, as Python's
// Path.exists(): a missing entry, a missing or non-directory parent and a
// symbolic link loop count as absent; any other failure (no permission on a
// parent) throws OSError naming the path.
bool path_exists(const std::filesystem::path& path);

// Whether `path` is a directory, following links, as Python's Path.is_dir():
// absent entries as for path_exists give false, other failures throw OSError.
bool path_is_directory(const std::filesystem::path& path);

// What tells one version of a file from another: the file's identity on its
// device and its size and modification time at the moment it was looked at.
// Writing the file changes the size or the time; replacing it changes the
// inode (or Windows file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the entry at `path` (links followed), or nothing when no
// entry exists there (as path_exists). Other failures throw OSError.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether `a` and `b` name one file: the same existing file (by any spelling,
// hard or symbolic link), or, for a file still to be made, the same place once
// the existing folders' links and "." and ".." parts are resolved. Never
// throws: what cannot be looked at counts as different.
bool names_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velmora::common
