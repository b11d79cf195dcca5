// Folders on POSIX systems: mkdir(2), and the links, current folder and
// loops that the caller's resolution of a path asks about.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "src/platform/error_text.h"
#include "src/platform/folders.h"

namespace velmora::platform {

std::error_code make_native_directory(const std::filesystem::path& path) {
  // The 0777 mode is narrowed by the process umask, as with os.mkdir.
  if (::mkdir(path.c_str(), 0777) != 0) return last_errno();
  return {};
}

bool native_is_directory(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // What Path.is_dir() takes for "nothing there"; the rest Python raises.
  const int number = errno;
  // A missing entry, a non-folder along the path, a bad descriptor or a link loop is plain false;
  // any other cause, such as EACCES, also sets `error`.
  if (number != ENOENT && number != ENOTDIR && number != EBADF && number != ELOOP) {
    error = last_errno();
  }
  return false;
}

bool system_resolves_paths() { return false; }

std::optional<std::string> link_target(const std::string& path, std::error_code& error) {
  error.clear();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  // A link's st_size is its target's length; the extra 256 bytes cover a target that grew between
  // lstat and readlink.
  std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 256);
  for (;;) {
    const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) {
      error = last_errno();
      return std::nullopt;
    }
    // readlink truncates without saying so, so a result that fills the whole buffer may be cut:
    // for st_size 10 the buffer is 266, and a read of 266 doubles it to 532 and reads again.
    if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), got);
    buffer.resize(buffer.size() * 2);
  }
}

std::string current_directory(std::error_code& error) {
  error.clear();
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE only for a short buffer, which doubles from 4096; any other failure,
  // such as a removed folder, returns empty text.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      error = last_errno();
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

bool ends_in_link_loop(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) != 0 && errno == ELOOP;
}

std::string final_path_name(const std::string&, std::error_code& error) {
  error = std::make_error_code(std::errc::not_supported);
  return {};
}

std::string full_path_name(const std::string&, std::error_code& error) {
  error = std::make_error_code(std::errc::not_supported);
  return {};
}

// final_path_name never succeeds on POSIX, so no error of it ends a resolution.
bool ends_resolution(const std::error_code&) { return false; }

}  // namespace velmora::platform
