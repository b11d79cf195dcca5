// Child processes on POSIX systems: fork, exec and waitpid. Not posix_spawn,
// which cannot tie the child's life to ours.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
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

#include "src/platform/native_processes.h"
#include "src/platform/error_text.h"
#include "src/platform/wake.h"

extern char** environ;

namespace velmora::platform {
namespace {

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

// Blocks until the child has ended and been reaped, whatever signals arrive.
// False with errno set when it cannot be waited for.
bool reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (waitpid(pid, status != nullptr ? status : &ignored, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether the child `pid` has ended, without reaping it.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not ours to wait for: the reaping wait reports it
  }
  return info.si_pid == pid;
}

}  // namespace

bool signals_end_processes() { return true; }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(other.process_), job_(other.job_) {
  other.process_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    process_ = other.process_;
    other.process_ = 0;
  }
  return *this;
}

// A pid holds nothing to close; reaping is exit_status's or terminate's.
ChildProcess::~ChildProcess() = default;

void ChildProcess::close() { process_ = 0; }

std::error_code start_process(const std::vector<std::string>& argv, ChildProcess& child) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::vector<std::string> candidates = exec_candidates(argv[0]);
  std::vector<char*> candidate_pointers;
  for (std::string& candidate : candidates) candidate_pointers.push_back(candidate.data());

  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return last_errno();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_child(candidate_pointers, pointers.data(), parent, pipe_ends[1]);
  const int fork_error = errno;
  close(pipe_ends[1]);
  if (pid < 0) {
    close(pipe_ends[0]);
    return {fork_error, std::generic_category()};
  }
  const int exec_error = read_exec_error(pipe_ends[0]);
  close(pipe_ends[0]);
  if (exec_error != 0) {
    reap(pid);
    return {exec_error, std::generic_category()};
  }
  child.process_ = pid;
  return {};
}

bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout) {
  const auto pid = static_cast<pid_t>(process);
#ifdef SYS_pidfd_open
  // A process descriptor becomes readable when the child ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    try {
      const bool ended = wake::wait_with_wake(pidfd, POLLIN, on_interrupt, timeout);
      close(pidfd);
      return ended;
    } catch (...) {
      close(pidfd);
      throw;
    }
  }
#endif
  // A system without process descriptors: the child's state is looked at
  // every few milliseconds between wake-ups.
  constexpr std::chrono::milliseconds STEP{5};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    auto step = STEP;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return child_ended(pid);
      step = std::min(step, left);
    }
    if (wake::wait_with_wake(-1, 0, on_interrupt, step, [&] { return child_ended(pid); })) {
      return true;
    }
  }
}

std::int64_t exit_status(ChildProcess& child, std::error_code& error) {
  error.clear();
  int status = 0;
  // ECHILD: someone else reaped the child (SIGCHLD ignored); its status is
  // unknown, which must not pass for success.
  const bool reaped = reap(static_cast<pid_t>(child.id()), &status);
  if (!reaped) error = last_errno();
  child = ChildProcess();
  if (!reaped) return -1;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Asks the child to end, insists after the grace period, and reaps it.
void terminate_process(ChildProcess& child, std::chrono::milliseconds grace) {
  const auto pid = static_cast<pid_t>(child.id());
  kill(pid, SIGTERM);
  if (!wait_for_process(pid, {}, grace)) kill(pid, SIGKILL);
  reap(pid);
  child = ChildProcess();
}

}  // namespace velmora::platform
