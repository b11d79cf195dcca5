// The platform conventions on POSIX systems: narrow byte paths, 64-bit off_t,
// and waits that a signal wakes through a pipe its handler writes to.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/platform.h"

namespace velmora::common {
namespace {

// The signals that end a job, each with the handler ours runs first.
constexpr int WAKE_SIGNALS[] = {SIGINT, SIGTERM};
constexpr std::size_t WAKE_SIGNAL_COUNT = sizeof WAKE_SIGNALS / sizeof WAKE_SIGNALS[0];
struct sigaction chained_actions[WAKE_SIGNAL_COUNT];

// The wake-up pipe: the handler writes a byte, a woken wait reads them all.
// Both ends are non-blocking: a full pipe already wakes every wait.
std::atomic<int> wake_write_end{-1};
int wake_read_end = -1;
std::mutex arming;

// The thread blocked in an open(2) that only a signal can end (a FIFO's
// open): a signal that lands in another thread is passed on to it, so that
// its open returns EINTR.
std::atomic<bool> open_waiting{false};
pthread_t open_waiter{};

std::function<void()>& interrupt_check_slot() {
  static std::function<void()> check;
  return check;
}

std::size_t signal_slot(int signum) {
  std::size_t slot = 0;
  while (slot + 1 < WAKE_SIGNAL_COUNT && WAKE_SIGNALS[slot] != signum) ++slot;
  return slot;
}

// Runs the host's handler (which records the signal), then wakes the waits:
// a woken wait's check always finds the signal recorded.
void on_wake_signal(int signum, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& next = chained_actions[signal_slot(signum)];
  if ((next.sa_flags & SA_SIGINFO) != 0) {
    if (next.sa_sigaction != nullptr) next.sa_sigaction(signum, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signum);
  }
  if (open_waiting.load() && !pthread_equal(open_waiter, pthread_self())) {
    pthread_kill(open_waiter, signum);
  }
  const char byte = 1;
  if (write(wake_write_end.load(std::memory_order_relaxed), &byte, 1) < 0) {
    // A full pipe wakes the waits as well as one more byte would.
  }
  errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_wake_signal;
}

bool is_handler(const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Chains our handler in front of each host handler that is not behind ours
// yet. Without SA_RESTART, so that a blocked open(2) of a FIFO returns EINTR.
void arm_wake_signals() {
  const std::lock_guard<std::mutex> lock(arming);
  if (wake_read_end < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(last_errno(), "<wake-up pipe>");
    wake_read_end = ends[0];
    wake_write_end = ends[1];
  }
  for (std::size_t slot = 0; slot < WAKE_SIGNAL_COUNT; ++slot) {
    struct sigaction current {};
    if (sigaction(WAKE_SIGNALS[slot], nullptr, &current) != 0) continue;
    if (is_ours(current) || !is_handler(current)) continue;
    chained_actions[slot] = current;
    struct sigaction ours {};
    ours.sa_sigaction = &on_wake_signal;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ours.sa_mask = current.sa_mask;
    sigaction(WAKE_SIGNALS[slot], &ours, nullptr);
  }
}

void drain_wake_pipe() {
  char bytes[64];
  while (read(wake_read_end, bytes, sizeof bytes) > 0) {
  }
}

// Milliseconds left until `deadline` for poll(2): -1 without one.
int poll_timeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

// The wait itself: `fd` (or, for -1, nothing but the wake-up and the
// timeout) with `events`, and the wake-up pipe. `ready` is asked after each
// wake-up when `fd` is -1.
bool wait_with_wake(int fd, short events, const std::function<void()>& on_interrupt,
                    std::optional<std::chrono::milliseconds> timeout,
                    const std::function<bool()>& ready = {}) {
  arm_wake_signals();
  const auto deadline = deadline_after(timeout);
  for (;;) {
    if (on_interrupt) on_interrupt();
    if (ready && ready()) return true;
    pollfd fds[2] = {{wake_read_end, POLLIN, 0}, {fd, events, 0}};
    const int count = poll(fds, fd >= 0 ? 2 : 1, poll_timeout(deadline));
    if (count < 0 && errno != EINTR) return true;  // the call that follows reports it
    if (count > 0 && fds[1].revents != 0 && fd >= 0) return true;
    if (count > 0 && fds[0].revents != 0) drain_wake_pipe();
    if (count == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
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

bool wait_for_descriptor(int fd, WaitFor what, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds> timeout) {
  return wait_with_wake(fd, what == WaitFor::reading ? POLLIN : POLLOUT, on_interrupt, timeout);
}

bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout) {
  const auto pid = static_cast<pid_t>(process);
#ifdef SYS_pidfd_open
  // A process descriptor becomes readable when the child ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    try {
      const bool ended = wait_with_wake(pidfd, POLLIN, on_interrupt, timeout);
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
  const auto deadline = deadline_after(timeout);
  for (;;) {
    auto step = STEP;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return child_ended(pid);
      step = std::min(step, left);
    }
    if (wait_with_wake(-1, 0, on_interrupt, step, [&] { return child_ended(pid); })) return true;
  }
}

void wake_waits() {
  arm_wake_signals();
  const char byte = 1;
  if (write(wake_write_end.load(std::memory_order_relaxed), &byte, 1) < 0) {
    // A full pipe wakes the waits as well as one more byte would.
  }
}

void wait_until_ready(const std::function<void()>& on_interrupt,
                      const std::function<bool()>& ready) {
  wait_with_wake(-1, 0, on_interrupt, std::nullopt, ready);
}

void set_interrupt_check(std::function<void()> check) { interrupt_check_slot() = std::move(check); }

void check_interrupt() {
  if (interrupt_check_slot()) interrupt_check_slot()();
}

std::FILE* open_native_file_interruptibly(const std::filesystem::path& path, const char* mode) {
  arm_wake_signals();
  open_waiter = pthread_self();
  open_waiting = true;
  struct Done {
    ~Done() { open_waiting = false; }
  } done;
  for (;;) {
    check_interrupt();
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), mode);
    if (file != nullptr || errno != EINTR) return file;
  }
}

std::string read_named_pipe(const std::filesystem::path& path, std::string_view path_text) {
  // Opened without blocking (a reader's open of a FIFO would wait for a
  // writer); the reads then wait for data, or for the first writer's end.
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) throw_os_error(last_errno(), path_text);
  std::string bytes;
  try {
    char buffer[1 << 16];
    for (;;) {
      wait_for_descriptor(fd, WaitFor::reading, check_interrupt);
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        throw_os_error(last_errno(), path_text);
      }
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return bytes;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat by_name {};
  struct stat by_descriptor {};
  return ::stat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_descriptor) == 0 &&
         same_file(by_name, by_descriptor);
}

}  // namespace

std::FILE* open_native_file(const std::filesystem::path& path, const char* mode) {
  // "e": close-on-exec, so that ffmpeg never holds a report or a copy open.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool seek_native_file(std::FILE* file, std::int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t tell_native_file(std::FILE* file) { return ftello(file); }

std::string native_path_text(const std::filesystem::path& path) { return path.string(); }

const char* embedded_null_message() { return "embedded null byte"; }

const char* os_error_label(const std::error_code&) { return "[Errno "; }

// The system's own codes are errno values here.
int posix_error_number(const std::error_code& error) {
  const bool errno_value =
      error.category() == std::generic_category() || error.category() == std::system_category();
  return errno_value ? error.value() : 0;
}

std::string os_error_message(const std::error_code& error) { return error.message(); }

std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::string_view platform_newline() { return "\n"; }

long read_descriptor(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }

long write_descriptor(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

int duplicate_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void use_binary_mode(int) {}

std::error_code write_access_error(const std::filesystem::path& path) {
  // The effective ids decide, as they do for open(2).
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) return {};
  return {EACCES, std::generic_category()};
}

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

std::optional<int> claim_temporary(std::FILE* file, const std::filesystem::path& path) {
  // flock locks belong to the open file, which this copy keeps open after
  // the stream is closed, until the rename is done.
  const int claim = ::fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  if (claim < 0) return -1;
  if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(claim);
    // Held by someone sweeping it away right now; a file system without
    // locks is written unclaimed, and its temporaries are never swept.
    if (error == EWOULDBLOCK || error == EINTR) return std::nullopt;
    return -1;
  }
  if (!names_open_file(path, claim)) {
    ::close(claim);
    return std::nullopt;
  }
  return claim;
}

void release_temporary(int claim) {
  if (claim >= 0) ::close(claim);
}

void remove_abandoned_temporary(const std::filesystem::path& path, unsigned long) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat info {};
  // Only a lock that nobody holds tells that its writer is gone.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names_open_file(path, fd)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

int duplicate_descriptor_onto(int fd, int target) { return ::dup2(fd, target); }

void write_console_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

std::error_code make_native_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::generic_category()};
  return {};
}

bool native_is_directory(const std::filesystem::path& path) { return path_is_directory(path); }

std::optional<std::string> resolve_native_path(std::string_view) { return std::nullopt; }

}  // namespace velmora::common
