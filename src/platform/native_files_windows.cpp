// Files on Windows: wide paths, files no child inherits, and a replacement
// that waits out a virus scanner's moment on the target.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "src/platform/error_text.h"
#include "src/platform/native_files.h"

namespace velmora::platform {
namespace {

// Tries of a replace refused because another program holds the target, and
// the first pause between them (doubled each time: 0.3 s in all).
constexpr int REPLACE_ATTEMPTS = 5;
constexpr DWORD REPLACE_FIRST_PAUSE_MS = 20;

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

// A name as Win32 reads it: the trailing dots and spaces it drops are gone.
std::wstring win32_name(std::wstring name) {
  if (name == L"." || name == L"..") return name;
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  return name;
}

std::vector<std::wstring> win32_names(const std::filesystem::path& path) {
  std::vector<std::wstring> names;
  for (const std::filesystem::path& part : path) names.push_back(win32_name(part.wstring()));
  return names;
}

bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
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

bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::vector<std::wstring> first = win32_names(a);
  const std::vector<std::wstring> second = win32_names(b);
  return std::equal(first.begin(), first.end(), second.begin(), second.end(), equal_ignoring_case);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path,
                                          std::error_code& error) {
  error.clear();
  // No access rights asked: works for files another process holds open.
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const std::error_code failure(static_cast<int>(code), std::system_category());
    if (failure != std::errc::no_such_file_or_directory && code != ERROR_PATH_NOT_FOUND) {
      error = failure;
    }
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(file, &info);
  const DWORD last_error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    error = {static_cast<int>(last_error), std::system_category()};
    return std::nullopt;
  }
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

}  // namespace velmora::platform
