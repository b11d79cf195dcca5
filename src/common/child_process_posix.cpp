// run_process on POSIX systems: fork, exec and waitpid. Not posix_spawn,
// which cannot tie the child's life to ours.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/platform.h"

extern char** environ;

namespace velmora::common {
namespace {

constexpr std::chrono::milliseconds TERMINATE_GRACE{200};

// The files execvp would try for `program`: itself when it names a path,
// else the program in each PATH directory in turn. Built before forking, as
// the child may only make async-signal-safe calls.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end - start);
    candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == std::string::npos) return candidates;
    start = end + 1;
  }
}

// Runs in the forked child: the default action for the signals a host
// process (Python) commonly ignores, as Python's restore_signals does; death
// with this process, even when it is killed outright (the kernel sends the
// signal when the forking thread ends, and that thread waits here for the
// child); then the first candidate that can be executed. An exec failure is
// written to `error_pipe` as its errno.
[[noreturn]] void exec_child(const std::vector<char*>& candidates, char* const* argv, pid_t parent,
                             int error_pipe) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigaction(SIGXFSZ, &default_action, nullptr);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request was made.
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
  // Like execvp: a missing file tries the next directory, and the first other
  // failure (no permission) is the one reported.
  int error = 0;
  int last = ENOENT;
  for (char* candidate : candidates) {
    execve(candidate, argv, environ);
    last = errno;
    if (error == 0 && last != ENOENT && last != ENOTDIR) error = last;
  }
  if (error == 0) error = candidates.size() == 1 ? last : ENOENT;
  while (write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Waits for the child's exec: the pipe closes on success (close-on-exec) or
// carries the errno of the failed exec.
int read_exec_error(int error_pipe) {
  int error = 0;
  ssize_t got = 0;
  while ((got = read(error_pipe, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

bool reap(pid_t pid, int* status = nullptr);

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    // The child would see the argument only up to the NUL, as Python refuses.
    reject_embedded_null(arg);
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  std::vector<std::string> candidates = exec_candidates(argv[0]);
  std::vector<char*> candidate_pointers;
  for (std::string& candidate : candidates) candidate_pointers.push_back(candidate.data());

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw_os_error(last_errno(), argv[0]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_child(candidate_pointers, pointers.data(), parent, pipe_ends[1]);
  const int fork_error = errno;
  close(pipe_ends[1]);
  if (pid < 0) {
    close(pipe_ends[0]);
    throw_os_error({fork_error, std::generic_category()}, argv[0]);
  }
  const int exec_error = read_exec_error(pipe_ends[0]);
  close(pipe_ends[0]);
  if (exec_error != 0) {
    reap(pid);
    throw_os_error({exec_error, std::generic_category()}, argv[0]);
  }
  return pid;
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Blocks until the child has ended and been reaped, whatever signals arrive.
// False with errno set when it cannot be waited for.
bool reap(pid_t pid, int* status) {
  int ignored = 0;
  while (waitpid(pid, status != nullptr ? status : &ignored, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Asks the child to end, insists after the grace period, and reaps it.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  if (!wait_for_process(pid, {}, TERMINATE_GRACE)) kill(pid, SIGKILL);
  reap(pid);
}

}  // namespace

std::int64_t run_process(const std::vector<std::string>& argv,
                         const std::function<void()>& on_interrupt) {
  if (argv.empty()) throw ValueError("Cannot run an empty command");
  const pid_t pid = spawn(argv);
  // The wait blocks until the child ends or a signal wakes it; the check
  // runs before it blocks and after each wake-up.
  try {
    wait_for_process(pid, on_interrupt);
  } catch (...) {
    terminate(pid);
    throw;
  }
  int status = 0;
  // ECHILD: someone else reaped the child (SIGCHLD ignored); its status is
  // unknown, which must not pass for success.
  if (!reap(pid, &status)) throw_os_error(last_errno(), argv[0]);
  // A signal that reached the child too (Ctrl+C in a terminal) may have ended
  // it before our wait saw the signal: it still counts as one.
  if (on_interrupt) on_interrupt();
  return decode_status(status);
}

}  // namespace velmora::common
