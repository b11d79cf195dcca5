// Folders on Windows: CreateDirectoryW, and the final and full path names
// through which the system resolves a path itself.
#include <windows.h>

#include <optional>
#include <string>

#include "src/platform/error_text.h"
#include "src/platform/folders.h"
#include "src/platform/wide_text_windows.h"

namespace velmora::platform {
namespace {

// Text that does not convert between UTF-8 and wide characters is reported as an illegal byte
// sequence.
std::error_code not_utf8() { return std::make_error_code(std::errc::illegal_byte_sequence); }

// The UTF-8 text of a path an API call writes into a buffer of `size` wide
// characters, returning its length, or the size it needs when the buffer is
// too small, or 0 on failure (GetCurrentDirectoryW, GetFullPathNameW).
template <class Call>
std::string wide_path_result(Call call, std::error_code& error) {
  // Starts at MAX_PATH (260). A path needing 300 characters makes the call return 301, the size
  // with its NUL; the buffer grows to 301, and the next call returns 300, its length without the
  // NUL, below the size.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = call(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) {
      error = last_system_error();
      return {};
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    // Loops rather than calling once more, in case the path grew between the two calls.
    buffer.resize(length);
  }
  const std::optional<std::string> text = to_utf8(buffer);
  if (!text) error = not_utf8();
  return text.value_or(std::string());
}

}  // namespace

std::error_code make_native_directory(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return last_system_error();
  return {};
}

// Python's stat falls back to the folder's listing for an entry it may not
// open; GetFileAttributesW does the same. Any failure to look is "no folder".
bool native_is_directory(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, and the open follows links. Full sharing
  // with only attribute access keeps other holders of the entry from making the open fail.
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    // A failed information query is taken as no folder, not as an error.
    return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  // Reached when the entry cannot be opened, for example when access is denied. `error` stays
  // clear on every path here.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool system_resolves_paths() { return true; }

std::optional<std::string> link_target(const std::string&, std::error_code& error) {
  error.clear();
  // The system resolves paths itself through final_path_name, so no link is ever reported here.
  return std::nullopt;
}

std::string current_directory(std::error_code& error) {
  error.clear();
  return wide_path_result(
      [](DWORD size, wchar_t* buffer) { return GetCurrentDirectoryW(size, buffer); }, error);
}

bool ends_in_link_loop(const std::string&) { return false; }

std::string final_path_name(const std::string& text, std::error_code& error) {
  error.clear();
  const std::optional<std::wstring> name = to_wide(text);
  if (!name) {
    error = not_utf8();
    return {};
  }
  // Access 0 opens the entry without read or write rights, which is enough to ask for its name.
  const HANDLE file =
      CreateFileW(name->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = last_system_error();
    return {};
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // Same size rules as wide_path_result. The handle is closed after the loop whether or not the
    // query succeeded.
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      error = last_system_error();
      break;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      error.clear();
      break;
    }
    buffer.resize(length);
  }
  CloseHandle(file);
  if (error) return {};
  const std::optional<std::string> utf8 = to_utf8(buffer);
  if (!utf8) error = not_utf8();
  return utf8.value_or(std::string());
}

std::string full_path_name(const std::string& text, std::error_code& error) {
  error.clear();
  const std::optional<std::wstring> name = to_wide(text);
  if (!name) {
    error = not_utf8();
    return {};
  }
  return wide_path_result(
      [&](DWORD size, wchar_t* buffer) {
        // The last argument is null because the position of the file part within the path is not
        // wanted.
        return GetFullPathNameW(name->c_str(), size, buffer, nullptr);
      },
      error);
}

bool ends_resolution(const std::error_code& error) {
  // Only Windows codes end resolution; generic codes, such as the one for text that is not UTF-8,
  // do not.
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_BAD_NETPATH:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::platform
