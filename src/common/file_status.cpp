#include "src/common/file_status.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "src/common/files.h"
#include "src/common/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

// The errors Path.exists() takes for "nothing there".
bool means_absent(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::bad_file_descriptor ||
         error == std::errc::too_many_symbolic_link_levels;
}

fs::file_status status_of(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && !means_absent(error)) throw_os_error(error, path_text(path));
  return status;
}

}  // namespace

bool path_exists(const fs::path& path) { return fs::exists(status_of(path)); }

bool path_is_directory(const fs::path& path) { return fs::is_directory(status_of(path)); }

#ifdef _WIN32

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // No access rights asked: works for files another process holds open.
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    if (error == std::errc::no_such_file_or_directory || GetLastError() == ERROR_PATH_NOT_FOUND) {
      return std::nullopt;
    }
    throw_os_error(error, path_text(path));
  }
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(file, &info);
  const DWORD last_error = GetLastError();
  CloseHandle(file);
  if (!ok) throw_os_error({static_cast<int>(last_error), std::system_category()}, path_text(path));
  const auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  // FILETIME counts 100 ns steps.
  const auto written =
      join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return FileIdentity{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                      join(info.nFileSizeHigh, info.nFileSizeLow),
                      static_cast<std::int64_t>(written) * 100};
}

#else

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::error_code error = last_errno();
    if (means_absent(error)) return std::nullopt;
    throw_os_error(error, path_text(path));
  }
  return FileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

#endif

bool names_same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  const auto place = [](const fs::path& path) -> std::optional<fs::path> {
    std::error_code failure;
    const fs::path absolute = fs::absolute(path, failure);
    if (failure) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(absolute, failure);
    if (failure) return std::nullopt;
    return resolved;
  };
  const std::optional<fs::path> first = place(a);
  const std::optional<fs::path> second = place(b);
  // Names still to be made are compared as the file system will match them.
  return first && second && same_native_place(*first, *second);
}

}  // namespace velmora::common
