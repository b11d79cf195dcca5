#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Child processes: started from an argument vector (never through a shell),
// waited for in a wait that a signal wakes, ended when asked to, and tied to
// this process's life.
namespace velmora::platform {

// The Windows command line for argv, exactly as Python's
// subprocess.list2cmdline builds it (the rules of the Microsoft C runtime:
// arguments with spaces or tabs, or empty ones, are quoted; backslashes are
// doubled only before a quote). UTF-8 in, UTF-8 out.
std::string windows_command_line(const std::vector<std::string>& argv);

// Whether a signal can end a child, so that a status may name one (POSIX).
// Windows exit codes are unsigned, also the large ones of a crash.
bool signals_end_processes();

// A started child process, until it is reaped by exit_status or terminate.
// POSIX: its pid. Windows: its process handle and the job object that ends
// it with this process, both closed with this object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The pid, or the Windows process handle, as wait_for_process takes it.
  std::intptr_t id() const { return process_; }

 private:
  friend std::error_code start_process(const std::vector<std::string>& argv, ChildProcess& child);
  void close();

  std::intptr_t process_ = 0;
  std::intptr_t job_ = 0;
};

// Starts argv[0] with the arguments argv (directly, never through a shell). On
// POSIX a name without a separator is searched on PATH; on Windows it is
// looked for as CreateProcessW looks: the program's own folder, the current
// folder, the system folders, then PATH, with ".exe" added when the name has
// no extension. The child shares this process's standard input, output and
// error, and is killed when this process dies, however it dies (Linux:
// PR_SET_PDEATHSIG; Windows: a job object). `argv` must not be empty nor
// hold a NUL. Returns the system's error when the program cannot be started
// (std::errc::illegal_byte_sequence on Windows for an argument that is not
// UTF-8), else none with `child` set.
std::error_code start_process(const std::vector<std::string>& argv, ChildProcess& child);

// Blocks until the child process `process` (ChildProcess::id) has ended,
// without reaping it, or until `timeout` has passed; returns false then. The
// wait is one a signal wakes (see src/platform/signals.h): `on_interrupt`
// runs before it blocks and after each wake-up; an exception from it ends
// the wait.
bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Reaps the ended `child`: the exit status, or minus the signal number when
// a signal ended it (as Python's returncode); a Windows status is the
// unsigned 32-bit code as it is (a crash's 0xC0000005 is 3221225477). Sets
// `error` when the status cannot be had (POSIX ECHILD: someone else reaped
// it).
std::int64_t exit_status(ChildProcess& child, std::error_code& error);

// Ends the running `child` and reaps it: POSIX asks with SIGTERM and kills
// it after `grace`; Windows has no polite request to end a console program
// and ends it at once, as Python's terminate() does.
void terminate_process(ChildProcess& child, std::chrono::milliseconds grace);

}  // namespace velmora::platform
