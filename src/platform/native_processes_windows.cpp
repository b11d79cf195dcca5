// Child processes on Windows: CreateProcessW with a command line quoted as
// the Microsoft C runtime parses it, a wait that can be interrupted, and a
// job object that ends the child with this process.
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

#include "src/platform/native_processes.h"
#include "src/platform/wake.h"
#include "src/platform/wide_text_windows.h"

namespace velmora::platform {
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
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  void close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

  HANDLE handle_;
};

std::error_code windows_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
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

}  // namespace

bool signals_end_processes() { return false; }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(other.process_), job_(other.job_) {
  other.process_ = 0;
  other.job_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    process_ = other.process_;
    job_ = other.job_;
    other.process_ = 0;
    other.job_ = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close(); }

// The process handle first: the job's end kills what still runs in it.
void ChildProcess::close() {
  if (process_ != 0) CloseHandle(reinterpret_cast<HANDLE>(process_));
  if (job_ != 0) CloseHandle(reinterpret_cast<HANDLE>(job_));
  process_ = 0;
  job_ = 0;
}

std::error_code start_process(const std::vector<std::string>& argv, ChildProcess& child) {
  // CreateProcessW may write into the command line, so it gets its own buffer.
  std::optional<std::wstring> command_line = to_wide(windows_command_line(argv));
  if (!command_line) return std::make_error_code(std::errc::illegal_byte_sequence);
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
  Handle job = kill_on_close_job();
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line->data(), nullptr, nullptr, inherit,
                      flags | CREATE_SUSPENDED, nullptr, nullptr, &info.StartupInfo, &process)) {
    return windows_error(GetLastError());
  }
  const Handle thread(process.hThread);
  Handle process_handle(process.hProcess);
  if (job.get() != nullptr && !AssignProcessToJobObject(job.get(), process.hProcess)) {
    // A job this process is in may forbid nested jobs: the child runs
    // without the tie rather than not at all.
    job = Handle();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    // Never started: ended here rather than waited for forever.
    const DWORD error = GetLastError();
    TerminateProcess(process_handle.get(), 1);
    WaitForSingleObject(process_handle.get(), INFINITE);
    return windows_error(error);
  }
  child = ChildProcess();
  child.process_ = reinterpret_cast<std::intptr_t>(process_handle.release());
  child.job_ = reinterpret_cast<std::intptr_t>(job.release());
  return {};
}

bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout) {
  return wake::wait_with_wake(reinterpret_cast<HANDLE>(process), on_interrupt, timeout);
}

std::int64_t exit_status(ChildProcess& child, std::error_code& error) {
  error.clear();
  DWORD code = 0;
  if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(child.id()), &code)) {
    error = windows_error(GetLastError());
  }
  child = ChildProcess();
  // Unsigned: a crash's 0xC0000005 is 3221225477, as Python reports it.
  return code;
}

// Windows has no polite request to end a console program; the child is ended
// at once, as Python's terminate() does, and waited for.
void terminate_process(ChildProcess& child, std::chrono::milliseconds) {
  const auto process = reinterpret_cast<HANDLE>(child.id());
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
  child = ChildProcess();
}

}  // namespace velmora::platform
