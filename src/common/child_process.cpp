// The platform-independent half of child processes: Python's texts for a
// failed command, and the Windows command line (kept here so it is tested on
// every platform).
#include "src/common/child_process.h"

#include <csignal>
#include <optional>
#include <utility>

#include "src/common/errors.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"

namespace velmora::common {
namespace {

#ifndef _WIN32
// The members of Python's signal.Signals, an alias under its first name only.
// Windows statuses are never signals, so only POSIX builds name them.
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
#endif

// One argument in the quoting of list2cmdline.
void append_windows_argument(std::string& out, const std::string& arg) {
  const bool need_quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (need_quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
  }
  out.append(backslashes, '\\');
  if (need_quote) {
    // Doubled so that the closing quote is not escaped by them.
    out.append(backslashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string called_process_error_text(const std::vector<std::string>& argv, std::int64_t status) {
  Json list = Json::array();
  for (const std::string& arg : argv) list.push_back(arg);
  const std::string command = "Command '" + python_repr(list) + "'";
#ifdef _WIN32
  // Windows exit codes are unsigned, also the large ones of a crash; none is
  // a signal.
  return command + " returned non-zero exit status " + std::to_string(status) + ".";
#else
  if (status >= 0)
    return command + " returned non-zero exit status " + std::to_string(status) + ".";
  if (const std::optional<std::string> name = signal_name(static_cast<int>(-status))) {
    return command + " died with <Signals." + *name + ": " + std::to_string(-status) + ">.";
  }
  return command + " died with unknown signal " + std::to_string(-status) + ".";
#endif
}

void run_checked(const std::vector<std::string>& argv, const std::function<void()>& on_interrupt) {
  const std::int64_t status = run_process(argv, on_interrupt);
  if (status != 0) throw ProcessError(called_process_error_text(argv, status), status, argv);
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    append_windows_argument(line, arg);
  }
  return line;
}

}  // namespace velmora::common
