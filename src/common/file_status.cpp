/*
 * Answers existence, directory and identity questions about paths, turning file-system error codes
 * into either "absent" or an OSError naming the path. status_of is the shared step behind
 * path_exists and path_is_directory, and file_identity converts the platform layer's record into
 * the common FileIdentity. names_same_file tries fs::equivalent first, then compares fully
 * resolved absolute places so that files not yet created can still match.
 */
#include "src/common/file_status.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "src/common/files.h"
#include "src/platform/native_files.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

// The errors Path.exists() takes for "nothing there".
bool means_absent(const std::error_code& error) {
  // A bad descriptor and a symbolic link loop count as absent too, so a link cycle gives false
  // rather than an exception.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::bad_file_descriptor ||
         error == std::errc::too_many_symbolic_link_levels;
}

fs::file_status status_of(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // For an absent-like error the status is still returned, and fs::exists and fs::is_directory
  // read it as false.
  if (error && !means_absent(error)) throw_os_error(error, path_text(path));
  return status;
}

}  // namespace

bool path_exists(const fs::path& path) { return fs::exists(status_of(path)); }

bool path_is_directory(const fs::path& path) { return fs::is_directory(status_of(path)); }

std::optional<FileIdentity> file_identity(const fs::path& path) {
  std::error_code error;
  const std::optional<platform::FileIdentity> found = platform::file_identity(path, error);
  if (error) throw_os_error(error, path_text(path));
  // Absence is an empty optional, never a zeroed identity that could be compared as a real file.
  if (!found) return std::nullopt;
  return FileIdentity{found->device, found->inode, found->size, found->modified_ns};
}

bool names_same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  // Its error is ignored on purpose: a missing or unreadable file gives false here and falls
  // through to comparing resolved places.
  if (fs::equivalent(a, b, error)) return true;
  const auto place = [](const fs::path& path) -> std::optional<fs::path> {
    std::error_code failure;
    const fs::path absolute = fs::absolute(path, failure);
    if (failure) return std::nullopt;
    // Links and dot parts are resolved in the existing leading folders and the rest is normalized
    // lexically, e.g. "out/../new.wav" in an existing folder becomes that folder's "new.wav".
    fs::path resolved = fs::weakly_canonical(absolute, failure);
    if (failure) return std::nullopt;
    return resolved;
  };
  const std::optional<fs::path> first = place(a);
  const std::optional<fs::path> second = place(b);
  // Names still to be made are compared as the file system will match them.
  return first && second && platform::same_native_place(*first, *second);
}

}  // namespace velmora::common
