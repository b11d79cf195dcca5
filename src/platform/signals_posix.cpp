// Waits that a signal wakes, on POSIX systems: the handler writes a byte to
// a pipe that every wait polls as well.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "src/platform/descriptors.h"
#include "src/platform/error_text.h"
#include "src/platform/signals.h"
#include "src/platform/wake.h"

namespace velmora::platform {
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

}  // namespace

namespace wake {

// Chains our handler in front of each host handler that is not behind ours
// yet. Without SA_RESTART, so that a blocked open(2) of a FIFO returns EINTR.
int arm() {
  const std::lock_guard<std::mutex> lock(arming);
  if (wake_read_end < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(last_errno(), "cannot make the wake-up pipe");
    }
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
  return wake_read_end;
}

bool wait_with_wake(int fd, short events, const std::function<void()>& on_interrupt,
                    std::optional<std::chrono::milliseconds> timeout,
                    const std::function<bool()>& ready) {
  arm();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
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

}  // namespace wake

void wake_waits() {
  wake::arm();
  const char byte = 1;
  if (write(wake_write_end.load(std::memory_order_relaxed), &byte, 1) < 0) {
    // A full pipe wakes the waits as well as one more byte would.
  }
}

void wait_until_ready(const std::function<void()>& on_interrupt,
                      const std::function<bool()>& ready) {
  wake::wait_with_wake(-1, 0, on_interrupt, std::nullopt, ready);
}

void set_interrupt_check(std::function<void()> check) { interrupt_check_slot() = std::move(check); }

void check_interrupt() {
  if (interrupt_check_slot()) interrupt_check_slot()();
}

std::FILE* open_native_file_interruptibly(const std::filesystem::path& path, const char* mode) {
  wake::arm();
  open_waiter = pthread_self();
  open_waiting = true;
  struct Done {
    ~Done() { open_waiting = false; }
  } done;
  // "e": close-on-exec, as open_native_file opens every file.
  const std::string native_mode = std::string(mode) + "e";
  for (;;) {
    check_interrupt();
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), native_mode.c_str());
    if (file != nullptr || errno != EINTR) return file;
  }
}

std::string read_named_pipe(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // Opened without blocking (a reader's open of a FIFO would wait for a
  // writer); the reads then wait for data, or for the first writer's end.
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    error = last_errno();
    return {};
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    wait_for_descriptor(fd, WaitFor::reading, check_interrupt);
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return bytes;
    } else if (errno != EINTR && errno != EAGAIN) {
      error = last_errno();
      return {};
    }
  }
}

}  // namespace velmora::platform
