// The platform conventions on Windows: wide paths, UTF-8 texts, CRLF lines.
#include <cstdio>
#include <string>

#include "src/common/platform.h"

namespace velmora::common {

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
  const std::string narrow(mode);
  return _wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
}

bool seek_native_file(std::FILE* file, std::int64_t offset, int origin) {
  return _fseeki64(file, offset, origin) == 0;
}

std::int64_t tell_native_file(std::FILE* file) { return _ftelli64(file); }

std::string native_path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

const char* embedded_null_message() { return "embedded null character"; }

const char* os_error_label(const std::error_code& error) {
  return error.category() == std::system_category() ? "[WinError " : "[Errno ";
}

std::string_view platform_newline() { return "\r\n"; }

}  // namespace velmora::common
