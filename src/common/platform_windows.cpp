// The platform conventions on Windows: wide paths, UTF-8 texts, CRLF lines.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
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

// The signals that end a job, each with the C runtime handler (the host's)
// that ours runs first.
using SignalHandler = void(__cdecl*)(int);
constexpr int WAKE_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
constexpr std::size_t WAKE_SIGNAL_COUNT = sizeof WAKE_SIGNALS / sizeof WAKE_SIGNALS[0];
std::atomic<SignalHandler> chained_handlers[WAKE_SIGNAL_COUNT];

// The wake-up: a manual-reset event that a woken wait resets.
HANDLE wake_event = nullptr;
std::mutex arming;

std::function<void()>& interrupt_check_slot() {
  static std::function<void()> check;
  return check;
}

std::size_t signal_slot(int signum) {
  std::size_t slot = 0;
  while (slot + 1 < WAKE_SIGNAL_COUNT && WAKE_SIGNALS[slot] != signum) ++slot;
  return slot;
}

// Runs the host's handler (which records the signal), puts ours back (the C
// runtime resets a handler before it runs it, and a host's handler may put
// itself back), then wakes the waits.
void __cdecl on_wake_signal(int signum) {
  const std::size_t slot = signal_slot(signum);
  const SignalHandler next = chained_handlers[slot].load();
  if (next != nullptr && next != SIG_DFL && next != SIG_IGN) next(signum);
  const SignalHandler current = std::signal(signum, on_wake_signal);
  if (current != on_wake_signal && current != SIG_DFL && current != SIG_ERR) {
    chained_handlers[slot] = current;
  }
  SetEvent(wake_event);
}

// Chains our handler in front of each host handler that is not behind ours
// yet. The C runtime cannot tell the current handler without setting one, so
// the default and ignore actions are put back at once.
void arm_wake_signals() {
  const std::lock_guard<std::mutex> lock(arming);
  if (wake_event == nullptr) {
    wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake_event == nullptr) {
      throw_os_error({static_cast<int>(GetLastError()), std::system_category()}, "<wake-up event>");
    }
  }
  for (std::size_t slot = 0; slot < WAKE_SIGNAL_COUNT; ++slot) {
    const int signum = WAKE_SIGNALS[slot];
    const SignalHandler current = std::signal(signum, on_wake_signal);
    if (current == on_wake_signal) continue;
    if (current == SIG_DFL || current == SIG_IGN || current == SIG_ERR) {
      if (current != SIG_ERR) std::signal(signum, current);
      continue;
    }
    chained_handlers[slot] = current;
  }
}

// The wait itself: `handle` (or nothing but the wake-up and the timeout, for
// null) and the wake-up event.
bool wait_with_wake(HANDLE handle, const std::function<void()>& on_interrupt,
                    std::optional<std::chrono::milliseconds> timeout) {
  arm_wake_signals();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (on_interrupt) on_interrupt();
    DWORD wait_ms = INFINITE;
    if (timeout) {
      const auto left = *timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start);
      wait_ms = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const HANDLE handles[2] = {wake_event, handle};
    const DWORD result = WaitForMultipleObjects(handle != nullptr ? 2 : 1, handles, FALSE, wait_ms);
    if (result == WAIT_OBJECT_0 + 1) return true;
    if (result == WAIT_OBJECT_0) {
      ResetEvent(wake_event);
    } else if (result == WAIT_TIMEOUT) {
      return false;
    } else {
      return true;  // WAIT_FAILED: the call that follows reports it
    }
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

bool wait_for_descriptor(int, WaitFor, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds>) {
  if (on_interrupt) on_interrupt();
  return true;
}

bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout) {
  return wait_with_wake(reinterpret_cast<HANDLE>(process), on_interrupt, timeout);
}

void wake_waits() {
  arm_wake_signals();
  SetEvent(wake_event);
}

void wait_until_ready(const std::function<void()>& on_interrupt,
                      const std::function<bool()>& ready) {
  arm_wake_signals();
  for (;;) {
    if (on_interrupt) on_interrupt();
    if (ready()) return;
    // The event is reset before `ready` is asked again, so a wake-up that
    // comes after that question leaves it set and the next wait returns.
    if (WaitForSingleObject(wake_event, INFINITE) == WAIT_OBJECT_0) ResetEvent(wake_event);
  }
}

void set_interrupt_check(std::function<void()> check) { interrupt_check_slot() = std::move(check); }

void check_interrupt() {
  if (interrupt_check_slot()) interrupt_check_slot()();
}

// A Windows named pipe has no path in the file system, so nothing here waits
// for a FIFO's other end.
std::FILE* open_native_file_interruptibly(const std::filesystem::path& path, const char* mode) {
  check_interrupt();
  return open_native_file(path, mode);
}

std::string read_named_pipe(const std::filesystem::path& path, std::string_view path_text) {
  check_interrupt();
  errno = 0;
  std::FILE* file = open_native_file(path, "rb");
  if (file == nullptr) throw_os_error({errno, std::generic_category()}, path_text);
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) throw_os_error({error, std::generic_category()}, path_text);
  return bytes;
}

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

namespace {

std::error_code last_windows_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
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

std::wstring wide(std::string_view text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string narrow(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

constexpr std::string_view EXTENDED_PREFIX = "\\\\?\\";
constexpr std::string_view EXTENDED_UNC_PREFIX = "\\\\?\\UNC\\";

// Python's os._getfinalpathname: the path the system gives the opened file or
// folder, always after "\\?\".
std::string final_path_name(const std::string& text, std::error_code& error) {
  const HANDLE file =
      CreateFileW(wide(text).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = last_windows_error();
    return {};
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      error = last_windows_error();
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
  return error ? std::string() : narrow(buffer);
}

// The errors at which Python's non-strict resolve stops asking the system and
// keeps the rest of the path as given (ntpath's allowed_winerror).
bool ends_resolution(const std::error_code& error) {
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

// ntpath's _getfinalpathname_nonstrict: the final path of the longest part
// that exists, with the names below it appended as given.
std::string final_path_nonstrict(std::string path) {
  constexpr auto windows = PathFlavour::windows;
  // In normal form a parent is the text before the last name.
  path = normalize_path(path, windows);
  std::string tail;
  for (;;) {
    std::error_code error;
    const std::string final_path = final_path_name(path, error);
    if (!error) return tail.empty() ? final_path : join_path(final_path, tail, windows);
    if (!ends_resolution(error)) throw_os_error(error, path);
    const std::string head = parent_path(path, windows);
    if (head == path) return tail.empty() ? path : join_path(path, tail, windows);
    const std::string name = path.substr(head.size() + (head.ends_with('\\') ? 0 : 1));
    tail = tail.empty() ? name : name + "\\" + tail;
    path = head;
  }
}

// The absolute form of `text` as Win32 makes it: against the current folder
// (of the drive, for "C:name"), "." and ".." taken away by their names.
std::string full_path_name(const std::string& text) {
  const std::wstring name = wide(text);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0) throw_os_error(last_windows_error(), text);
    if (length < buffer.size()) {
      buffer.resize(length);
      return narrow(buffer);
    }
    buffer.resize(length);
  }
}

}  // namespace

bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::vector<std::wstring> first = win32_names(a);
  const std::vector<std::wstring> second = win32_names(b);
  return std::equal(first.begin(), first.end(), second.begin(), second.end(), equal_ignoring_case);
}

std::error_code make_native_directory(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return last_windows_error();
  return {};
}

// Python's stat falls back to the folder's listing for an entry it may not
// open; GetFileAttributesW does the same. Any failure to look is "no folder".
bool native_is_directory(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ntpath.realpath(text, strict=False) as Path.resolve() calls it.
std::optional<std::string> resolve_native_path(std::string_view text) {
  const std::string given = normalize_path(text, PathFlavour::windows);
  const bool had_prefix = given.starts_with(EXTENDED_PREFIX);
  const std::string path = had_prefix ? given : full_path_name(given);
  std::error_code initial_error;
  std::string resolved = final_path_name(path, initial_error);
  if (initial_error) resolved = final_path_nonstrict(path);
  if (!had_prefix && resolved.starts_with(EXTENDED_PREFIX)) {
    // The text without "\\?\" is kept when it names the same place, or when
    // it fails as the whole path did (the path does not exist).
    const std::string plain = resolved.starts_with(EXTENDED_UNC_PREFIX)
                                  ? "\\\\" + resolved.substr(EXTENDED_UNC_PREFIX.size())
                                  : resolved.substr(EXTENDED_PREFIX.size());
    std::error_code error;
    const std::string again = final_path_name(plain, error);
    if (error ? error == initial_error : again == resolved) resolved = plain;
  }
  return normalize_path(resolved, PathFlavour::windows);
}

}  // namespace velmora::common
