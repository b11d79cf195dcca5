// run_process on Windows: CreateProcessW with a command line quoted as the
// Microsoft C runtime parses it, a wait that can be interrupted, and a job
// object that ends the child with this process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/platform.h"
#include "src/common/unicode_text.h"

namespace velmora::common {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }

 private:
  void close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

  HANDLE handle_;
};

// OSError (FileNotFoundError for a missing program or folder) with Python's
// text for a Windows error: "[WinError 2] The system cannot find the file
// specified: 'ffmpeg'".
[[noreturn]] void throw_windows_error(DWORD code, std::string_view filename) {
  throw_os_error({static_cast<int>(code), std::system_category()}, filename);
}

std::wstring to_wide(std::string_view utf8_text) {
  const std::u16string text = utf8_to_utf16(utf8_text);
  return std::wstring(text.begin(), text.end());
}

// Inheritable duplicates of this process's standard handles. Only these are
// handed to the child, never every inheritable handle the host holds.
class StandardHandles {
 public:
  StandardHandles() {
    in_ = duplicate(STD_INPUT_HANDLE);
    out_ = duplicate(STD_OUTPUT_HANDLE);
    err_ = duplicate(STD_ERROR_HANDLE);
  }

  // Only for a child that inherits exactly these handles: handed to one that
  // inherits nothing, the values would name nothing (or something else) in
  // its process, and ffmpeg's error text would be lost.
  void fill(STARTUPINFOW& info) const {
    info.dwFlags |= STARTF_USESTDHANDLES;
    info.hStdInput = in_;
    info.hStdOutput = out_;
    info.hStdError = err_;
  }

  std::vector<HANDLE>& list() { return list_; }

 private:
  HANDLE duplicate(DWORD which) {
    const HANDLE original = GetStdHandle(which);
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    owned_.emplace_back(copy);
    list_.push_back(copy);
    return copy;
  }

  std::vector<Handle> owned_;
  std::vector<HANDLE> list_;
  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  HANDLE err_ = nullptr;
};

// A thread attribute list that limits inheritance to the given handles.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job object that kills its processes when its last handle closes. This
// process holds the only handle, so the child ends when this process ends,
// however it ends (POSIX uses PR_SET_PDEATHSIG for the same). Null when the
// system refuses one; the child then runs as before, only without that tie.
Handle kill_on_close_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Handle();
  }
  return job;
}

// The child and the job that holds it; the job is closed after the child.
struct Child {
  Handle job;
  Handle process;
};

Child spawn(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    // The command line would end at the NUL, as Python refuses.
    reject_embedded_null(arg);
  }
  // CreateProcessW may write into the command line, so it gets its own buffer.
  std::wstring command_line = to_wide(windows_command_line(argv));
  StandardHandles handles;
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  DWORD flags = 0;
  BOOL inherit = FALSE;
  const HandleListAttribute attribute(handles.list());
  if (!handles.list().empty() && attribute.get() != nullptr) {
    info.lpAttributeList = attribute.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
    handles.fill(info.StartupInfo);
  }
  // Otherwise the child starts with Windows' defaults: it shares this
  // process's console, if any, and has no redirected streams.
  // Suspended until it is in the job, so that it cannot start a process of
  // its own outside it.
  Child child{kill_on_close_job(), Handle()};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit,
                      flags | CREATE_SUSPENDED, nullptr, nullptr, &info.StartupInfo, &process)) {
    throw_windows_error(GetLastError(), argv[0]);
  }
  const Handle thread(process.hThread);
  child.process = Handle(process.hProcess);
  if (child.job.get() != nullptr && !AssignProcessToJobObject(child.job.get(), process.hProcess)) {
    // A job this process is in may forbid nested jobs: the child runs
    // without the tie rather than not at all.
    child.job = Handle();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    // Never started: ended here rather than waited for forever.
    const DWORD error = GetLastError();
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), INFINITE);
    throw_windows_error(error, argv[0]);
  }
  return child;
}

// Windows has no polite request to end a console program; the child is ended
// at once, as Python's terminate() does, and waited for.
void terminate(const Handle& process) {
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);
}

}  // namespace

std::int64_t run_process(const std::vector<std::string>& argv,
                         const std::function<void()>& on_interrupt) {
  if (argv.empty()) throw ValueError("Cannot run an empty command");
  const Child child = spawn(argv);
  const Handle& process = child.process;
  // The wait blocks until the child ends or a signal wakes it; the check
  // runs before it blocks and after each wake-up.
  try {
    wait_for_process(reinterpret_cast<std::intptr_t>(process.get()), on_interrupt);
  } catch (...) {
    terminate(process);
    throw;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) throw_windows_error(GetLastError(), argv[0]);
  // Ctrl+C reaches the child too and may end it before our wait saw the
  // signal: it still counts as one, not as the child's failure.
  if (on_interrupt) on_interrupt();
  // Unsigned: a crash's 0xC0000005 is 3221225477, as Python reports it.
  return code;
}

}  // namespace velmora::common
