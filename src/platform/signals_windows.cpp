// Waits that a signal wakes, on Windows: the handler sets an event that every
// wait waits on as well. The console's close events raise SIGTERM.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "src/platform/console_events_windows.h"
#include "src/platform/error_text.h"
#include "src/platform/native_files.h"
#include "src/platform/signals.h"
#include "src/platform/wake.h"

namespace velmora::platform {
namespace {

// The signals that end a job, each with the C runtime handler (the host's)
// that ours runs first, and whether the signal has one (else it keeps the
// default or ignore action, and ours is not in front).
using SignalHandler = void(__cdecl*)(int);
constexpr int WAKE_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
constexpr std::size_t WAKE_SIGNAL_COUNT = sizeof WAKE_SIGNALS / sizeof WAKE_SIGNALS[0];
std::atomic<SignalHandler> chained_handlers[WAKE_SIGNAL_COUNT];
std::atomic<bool> handled[WAKE_SIGNAL_COUNT];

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

// The console control handler. The system runs it in a thread of its own and
// ends the process once it returns from a close, logoff or shutdown event (or
// after a few seconds): it waits, so that the job's end (the failed event,
// no temporary left behind, status 143) can happen first.
BOOL WINAPI on_console_event(DWORD event) {
  if (!stop_for_console_event(event)) return FALSE;
  Sleep(INFINITE);
  return TRUE;
}

// Chains our handler in front of each host handler that is not behind ours
// yet. The C runtime cannot tell the current handler without setting one, so
// the default and ignore actions are put back at once.
void arm_wake_signals() {
  const std::lock_guard<std::mutex> lock(arming);
  if (wake_event == nullptr) {
    wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake_event == nullptr) {
      throw std::system_error(last_system_error(), "cannot make the wake-up event");
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
  }
  for (std::size_t slot = 0; slot < WAKE_SIGNAL_COUNT; ++slot) {
    const int signum = WAKE_SIGNALS[slot];
    const SignalHandler current = std::signal(signum, on_wake_signal);
    if (current == on_wake_signal) {
      handled[slot] = true;
      continue;
    }
    if (current == SIG_DFL || current == SIG_IGN || current == SIG_ERR) {
      if (current != SIG_ERR) std::signal(signum, current);
      handled[slot] = false;
      continue;
    }
    chained_handlers[slot] = current;
    handled[slot] = true;
  }
}

}  // namespace

namespace wake {

void* arm() {
  arm_wake_signals();
  return wake_event;
}

bool wait_with_wake(void* handle, const std::function<void()>& on_interrupt,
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
    const HANDLE handles[2] = {wake_event, static_cast<HANDLE>(handle)};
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

}  // namespace wake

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

bool stop_for_console_event(unsigned long event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return false;
  }
  // Chains a handler the host set since the last wait, so that the raise
  // wakes the waits too.
  arm_wake_signals();
  if (!handled[signal_slot(SIGTERM)]) return false;
  std::raise(SIGTERM);
  return true;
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

std::string read_named_pipe(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  check_interrupt();
  errno = 0;
  std::FILE* file = open_native_file(path, "rb");
  if (file == nullptr) {
    error = last_errno();
    return {};
  }
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int number = errno;
  std::fclose(file);
  if (failed) {
    error = {number, std::generic_category()};
    return {};
  }
  return bytes;
}

}  // namespace velmora::platform
