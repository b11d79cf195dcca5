// The platform conventions on POSIX systems: narrow byte paths, 64-bit off_t.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/common/file_status.h"
#include "src/common/platform.h"

namespace velmora::common {

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool seek_native_file(std::FILE* file, std::int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t tell_native_file(std::FILE* file) { return ftello(file); }

std::string native_path_text(const std::filesystem::path& path) { return path.string(); }

const char* embedded_null_message() { return "embedded null byte"; }

const char* os_error_label(const std::error_code&) { return "[Errno "; }

// The system's own codes are errno values here.
int posix_error_number(const std::error_code& error) {
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  return errno_value ? error.value() : 0;
}

std::string os_error_message(const std::error_code& error) { return error.message(); }

std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::string_view platform_newline() { return "\n"; }

long read_descriptor(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }

long write_descriptor(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

int duplicate_descriptor(int fd) { return ::dup(fd); }

int duplicate_descriptor_onto(int fd, int target) { return ::dup2(fd, target); }

void write_console_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

std::error_code make_native_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::generic_category()};
  return {};
}

bool native_is_directory(const std::filesystem::path& path) { return path_is_directory(path); }

std::optional<std::string> resolve_native_path(std::string_view) { return std::nullopt; }

}  // namespace velmora::common
