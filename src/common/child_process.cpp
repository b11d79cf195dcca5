// Child processes as the runners see them: the errors Python raises for a
// program that cannot be started or fails, and the Windows command line (kept
// here so it is tested on every platform). Starting and waiting are
// src/platform's.
#include "src/common/child_process.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <utility>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"
#include "src/platform/native_processes.h"

namespace velmora::common {
namespace {

// The time a child asked to end for an interrupt gets before it is killed.
constexpr std::chrono::milliseconds TERMINATE_GRACE{200};

// The members of Python's signal.Signals, an alias under its first name only.
std::optional<std::string> signal_name(int number) {
  // clang-format off
  static const std::pair<int, const char*> NAMES[] = {
#define VELMORA_SIGNAL(name) {name, #name},
#ifdef SIGHUP
      VELMORA_SIGNAL(SIGHUP)
#endif
      VELMORA_SIGNAL(SIGINT)
#ifdef SIGQUIT
      VELMORA_SIGNAL(SIGQUIT)
#endif
      VELMORA_SIGNAL(SIGILL)
#ifdef SIGTRAP
      VELMORA_SIGNAL(SIGTRAP)
#endif
      VELMORA_SIGNAL(SIGABRT)
#ifdef SIGEMT
      VELMORA_SIGNAL(SIGEMT)
#endif
#ifdef SIGBUS
      VELMORA_SIGNAL(SIGBUS)
#endif
      VELMORA_SIGNAL(SIGFPE)
#ifdef SIGKILL
      VELMORA_SIGNAL(SIGKILL)
#endif
#ifdef SIGUSR1
      VELMORA_SIGNAL(SIGUSR1)
#endif
      VELMORA_SIGNAL(SIGSEGV)
#ifdef SIGUSR2
      VELMORA_SIGNAL(SIGUSR2)
#endif
#ifdef SIGPIPE
      VELMORA_SIGNAL(SIGPIPE)
#endif
#ifdef SIGALRM
      VELMORA_SIGNAL(SIGALRM)
#endif
      VELMORA_SIGNAL(SIGTERM)
#ifdef SIGSTKFLT
      VELMORA_SIGNAL(SIGSTKFLT)
#endif
#ifdef SIGCHLD
      VELMORA_SIGNAL(SIGCHLD)
#endif
#ifdef SIGCONT
      VELMORA_SIGNAL(SIGCONT)
#endif
#ifdef SIGSTOP
      VELMORA_SIGNAL(SIGSTOP)
#endif
#ifdef SIGTSTP
      VELMORA_SIGNAL(SIGTSTP)
#endif
#ifdef SIGTTIN
      VELMORA_SIGNAL(SIGTTIN)
#endif
#ifdef SIGTTOU
      VELMORA_SIGNAL(SIGTTOU)
#endif
#ifdef SIGURG
      VELMORA_SIGNAL(SIGURG)
#endif
#ifdef SIGXCPU
      VELMORA_SIGNAL(SIGXCPU)
#endif
#ifdef SIGXFSZ
      VELMORA_SIGNAL(SIGXFSZ)
#endif
#ifdef SIGVTALRM
      VELMORA_SIGNAL(SIGVTALRM)
#endif
#ifdef SIGPROF
      VELMORA_SIGNAL(SIGPROF)
#endif
#ifdef SIGWINCH
      VELMORA_SIGNAL(SIGWINCH)
#endif
#ifdef SIGIO
      VELMORA_SIGNAL(SIGIO)
#endif
#ifdef SIGINFO
      VELMORA_SIGNAL(SIGINFO)
#endif
#ifdef SIGPWR
      VELMORA_SIGNAL(SIGPWR)
#endif
#ifdef SIGSYS
      VELMORA_SIGNAL(SIGSYS)
#endif
#ifdef SIGBREAK
      VELMORA_SIGNAL(SIGBREAK)
#endif
#undef VELMORA_SIGNAL
  };
  // clang-format on
  for (const auto& [value, name] : NAMES) {
    if (value == number) return name;
  }
#ifdef SIGRTMIN
  // Run-time values under glibc, so not part of the table.
  if (number == SIGRTMIN) return "SIGRTMIN";
  if (number == SIGRTMAX) return "SIGRTMAX";
#endif
  return std::nullopt;
}

}  // namespace

std::string called_process_error_text(const std::vector<std::string>& argv, std::int64_t status) {
  Json list = Json::array();
  for (const std::string& arg : argv) list.push_back(arg);
  const std::string command = "Command '" + python_repr(list) + "'";
  // Windows exit codes are unsigned, also the large ones of a crash; none is
  // a signal.
  if (status >= 0 || !platform::signals_end_processes())
    return command + " returned non-zero exit status " + std::to_string(status) + ".";
  if (const std::optional<std::string> name = signal_name(static_cast<int>(-status))) {
    return command + " died with <Signals." + *name + ": " + std::to_string(-status) + ">.";
  }
  return command + " died with unknown signal " + std::to_string(-status) + ".";
}

std::int64_t run_process(const std::vector<std::string>& argv,
                         const std::function<void()>& on_interrupt) {
  if (argv.empty()) throw ValueError("Cannot run an empty command");
  // The child would see an argument only up to a NUL, as Python refuses.
  for (const std::string& arg : argv) reject_embedded_null(arg);
  platform::ChildProcess child;
  if (const std::error_code error = platform::start_process(argv, child)) {
    if (error == std::errc::illegal_byte_sequence) {
      // A Windows command line is UTF-16: say which argument is no UTF-8.
      for (const std::string& arg : argv) utf8_to_utf16(arg);
    }
    throw_os_error(error, argv[0]);
  }
  // The wait blocks until the child ends or a signal wakes it; the check
  // runs before it blocks and after each wake-up.
  try {
    platform::wait_for_process(child.id(), on_interrupt);
  } catch (...) {
    platform::terminate_process(child, TERMINATE_GRACE);
    throw;
  }
  std::error_code error;
  const std::int64_t status = platform::exit_status(child, error);
  if (error) throw_os_error(error, argv[0]);
  // A signal that reached the child too (Ctrl+C in a terminal) may have ended
  // it before our wait saw the signal: it still counts as one, not as the
  // child's failure.
  if (on_interrupt) on_interrupt();
  return status;
}

void run_checked(const std::vector<std::string>& argv, const std::function<void()>& on_interrupt) {
  const std::int64_t status = run_process(argv, on_interrupt);
  if (status != 0) throw ProcessError(called_process_error_text(argv, status), status, argv);
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  return platform::windows_command_line(argv);
}

}  // namespace velmora::common
