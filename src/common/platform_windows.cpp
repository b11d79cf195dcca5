// The platform conventions on Windows: wide paths, UTF-8 texts, CRLF lines.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "src/common/errors.h"
#include "src/common/platform.h"
#include "src/common/unicode_text.h"

namespace velmora::common {
namespace {

// Tries of a replace refused because another program holds the target, and
// the first pause between them (doubled each time: 0.3 s in all).
constexpr int REPLACE_ATTEMPTS = 5;
constexpr DWORD REPLACE_FIRST_PAUSE_MS = 20;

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
  std::u16string text;
  if (length != 0 && buffer != nullptr) {
    text.assign(reinterpret_cast<const char16_t*>(buffer), length);
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ' ||
                           text.back() == u'.')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code);
  try {
    return utf16_to_utf8(text);
  } catch (const ValueError&) {
    return "Windows error " + std::to_string(code);
  }
}

// The _wopen flags for a std::fopen mode. Every file is opened uninheritable,
// so that a child process never holds a report or a copy open.
int open_flags(const std::string& mode) {
  int flags = _O_NOINHERIT;
  const bool update = mode.find('+') != std::string::npos;
  switch (mode.empty() ? 'r' : mode[0]) {
    case 'w':
      flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_TRUNC;
      break;
    case 'a':
      flags |= (update ? _O_RDWR : _O_WRONLY) | _O_CREAT | _O_APPEND;
      break;
    default:
      flags |= update ? _O_RDWR : _O_RDONLY;
      break;
  }
  // The C runtime's fopen ignores "x" and would truncate a file that exists.
  if (mode.find('x') != std::string::npos) flags |= _O_EXCL;
  flags |= mode.find('b') != std::string::npos ? _O_BINARY : _O_TEXT;
  return flags;
}

}  // namespace

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
  std::string narrow(mode);
  const int descriptor = _wopen(path.c_str(), open_flags(narrow), _S_IREAD | _S_IWRITE);
  if (descriptor == -1) return nullptr;
  narrow.erase(std::remove(narrow.begin(), narrow.end(), 'x'), narrow.end());
  std::FILE* file = _fdopen(descriptor, narrow.c_str());
  if (file == nullptr) {
    const int error = errno;
    _close(descriptor);
    errno = error;
  }
  return file;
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

// MoveFileExW replaces the target in one step: a reader sees the old report
// or the new one, never a mixture. While another handle has the old report
// open, the rename may be refused with ERROR_ACCESS_DENIED or
// ERROR_SHARING_VIOLATION: always when that handle does not share deletion
// (the C runtime's fopen does not), and on some Windows versions (and wine)
// even when it does. A virus scanner or indexer holds a fresh file only for
// a moment, so the rename is tried a few times; a reader that keeps the
// file open then makes the caller report PermissionError naming the report
// and remove its temporary file, with the old report whole.
std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  DWORD pause_ms = REPLACE_FIRST_PAUSE_MS;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == REPLACE_ATTEMPTS)
      return {static_cast<int>(error), std::system_category()};
    Sleep(pause_ms);
    pause_ms *= 2;
  }
}

std::string_view platform_newline() { return "\r\n"; }

long read_descriptor(int fd, char* data, std::size_t size) {
  return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

long write_descriptor(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

int duplicate_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy >= 0) _setmode(copy, _O_BINARY);
  return copy;
}

int duplicate_descriptor_onto(int fd, int target) { return _dup2(fd, target); }

void use_binary_mode(int fd) { _setmode(fd, _O_BINARY); }

std::error_code write_access_error(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return {};
  }
  // The C runtime's open refuses it with EACCES, which Python reports.
  return {EACCES, std::generic_category()};
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

std::optional<int> claim_temporary(std::FILE*, const std::filesystem::path&) { return -1; }

void release_temporary(int) {}

void remove_abandoned_temporary(const std::filesystem::path& path, unsigned long pid) {
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process != nullptr) {
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    if (running) return;
  } else if (GetLastError() != ERROR_INVALID_PARAMETER) {
    return;  // another user's process, say: it may still be writing
  }
  // Its writer may have given it the read-only attribute of the file it
  // was to replace.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

void write_console_text(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    try {
      const std::u16string wide = utf8_to_utf16(text);
      DWORD written = 0;
      if (WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
        return;
      }
    } catch (const Error&) {
      // Not UTF-8 (the bytes of a name, say): written as bytes below.
    }
  }
  // Straight to the handle: the C runtime's text mode would turn "\n" into
  // "\r\n", and the lines on the pipe are the same bytes as on POSIX.
  for (std::size_t done = 0; done < text.size();) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(handle, text.data() + done, size, &written, nullptr) || written == 0) return;
    done += written;
  }
}

}  // namespace velmora::common
