// Error texts on Windows: the system's codes (GetLastError) with the texts
// FormatMessage gives, and the POSIX numbers Python maps them to.
#include <windows.h>

#include <cerrno>
#include <string>

#include "src/platform/error_text.h"
#include "src/platform/wide_text_windows.h"

namespace velmora::platform {
namespace {

// The POSIX number Python gives a Windows error code (its winerror_to_errno),
// for the codes whose OSError subclass the messages depend on. The C++
// library's own mapping differs between toolchains, so it is not used.
int windows_error_number(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return 0;
  }
}

// The system's text for a Windows error code, as Python shows it: without the
// trailing period and line break FormatMessage adds.
std::string windows_error_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
      0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  const std::optional<std::string> utf8 = to_utf8(text);
  if (text.empty() || !utf8) return "Windows error " + std::to_string(code);
  return *utf8;
}

}  // namespace

const char* embedded_null_message() { return "embedded null character"; }

const char* os_error_label(const std::error_code& error) {
  return error.category() == std::system_category() ? "[WinError " : "[Errno ";
}

int posix_error_number(const std::error_code& error) {
  if (error.category() == std::generic_category()) return error.value();
  if (error.category() == std::system_category()) {
    return windows_error_number(static_cast<DWORD>(error.value()));
  }
  return 0;
}

std::string os_error_message(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return windows_error_message(static_cast<DWORD>(error.value()));
  }
  return error.message();
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

std::error_code last_system_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

}  // namespace velmora::platform
