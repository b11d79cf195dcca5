// Files on POSIX systems: narrow byte paths, 64-bit off_t, and temporaries
// claimed with an advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "src/platform/error_text.h"
#include "src/platform/native_files.h"

namespace velmora::platform {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat by_name {};
  struct stat by_descriptor {};
  return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_descriptor) == 0 &&
         same_file(by_name, by_descriptor);
}

// The errors Path.exists() takes for "nothing there".
bool means_absent(int number) {
  return number == ENOENT || number == ENOTDIR || number == EBADF || number == ELOOP;
}

}  // namespace

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
  // "e": close-on-exec, so that ffmpeg never holds a report or a copy open.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool seek_native_file(std::FILE* file, std::int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t tell_native_file(std::FILE* file) { return ftello(file); }

std::string native_path_text(const std::filesystem::path& path) { return path.string(); }

std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_errno();
  return {};
}

std::error_code write_access_error(const std::filesystem::path& path) {
  // The effective ids decide, as they do for open(2).
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) return {};
  return {EACCES, std::generic_category()};
}

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

std::optional<int> claim_temporary(std::FILE* file, const std::filesystem::path& path) {
  // flock locks belong to the open file, which this copy keeps open after
  // the stream is closed, until the rename is done.
  const int claim = ::fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  if (claim < 0) return -1;
  if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(claim);
    // Held by someone sweeping it away right now; a file system without
    // locks is written unclaimed, and its temporaries are never swept.
    if (error == EWOULDBLOCK || error == EINTR) return std::nullopt;
    return -1;
  }
  if (!names_open_file(path, claim)) {
    ::close(claim);
    return std::nullopt;
  }
  return claim;
}

void release_temporary(int claim) {
  if (claim >= 0) ::close(claim);
}

void remove_abandoned_temporary(const std::filesystem::path& path, unsigned long) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat info {};
  // Only a lock that nobody holds tells that its writer is gone.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names_open_file(path, fd)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path,
                                          std::error_code& error) {
  error.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (!means_absent(errno)) error = last_errno();
    return std::nullopt;
  }
  return FileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace velmora::platform
