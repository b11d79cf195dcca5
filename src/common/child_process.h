#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

// Starts argv[0] with the arguments argv (directly, never through a shell). On
// POSIX a name without a separator is searched on PATH; on Windows it is
// looked for as CreateProcessW looks: the program's own folder, the current
// folder, the system folders, then PATH, with ".exe" added when the name has
// no extension. Lets the child share this
// process's standard input, output and error, and waits for it to end.
// Returns the exit status, or minus the signal number when a signal ended the
// child (as Python's returncode); a Windows status is the unsigned 32-bit code
// as it is (a crash's 0xC0000005 is 3221225477), never negative. The wait blocks until the child
// ends or a signal wakes it (platform::wait_for_process); `on_interrupt` runs before it blocks,
// after each wake-up and once more after the child has ended, so that a signal which ended the
// child as well is not taken for the child's failure. If it throws, a running child is terminated
// (forcibly after 200 ms) and reaped, and the exception propagates. The child is killed when this
// process dies, however it dies (Linux; a job object on Windows). Throws ValueError for an empty
// argv or an argument holding a NUL (as reject_embedded_null), FileNotFoundError or OSError naming
// argv[0] when the program cannot be started.
std::int64_t run_process(const std::vector<std::string>& argv,
                         const std::function<void()>& on_interrupt = {});

// The text of Python's subprocess.CalledProcessError for `argv` ending with
// `status`: "Command '['ffmpeg', '-y']' returned non-zero exit status 1." or
// "Command '[...]' died with <Signals.SIGKILL: 9>." for a negative status.
std::string called_process_error_text(const std::vector<std::string>& argv, std::int64_t status);

// Runs argv as run_process does and throws ProcessError with the text of
// called_process_error_text when the status is not 0.
void run_checked(const std::vector<std::string>& argv,
                 const std::function<void()>& on_interrupt = {});

// The Windows command line for argv, exactly as Python's
// subprocess.list2cmdline builds it (the rules of the Microsoft C runtime:
// arguments with spaces or tabs, or empty ones, are quoted; backslashes are
// doubled only before a quote). UTF-8 in, UTF-8 out.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace velmora::common
