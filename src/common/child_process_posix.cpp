// run_process on POSIX systems: posix_spawnp and waitpid.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/files.h"

extern char** environ;

namespace velmora::common {
namespace {

constexpr long POLL_STEP_NS = 5'000'000;
constexpr std::chrono::milliseconds TERMINATE_GRACE{200};

// Spawn attributes that give the child the default action for the signals a
// host process (Python) commonly ignores, as Python's restore_signals does.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    // The child would see the argument only up to the NUL, as Python refuses.
    reject_embedded_null(arg);
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  const SpawnAttributes attributes;
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, pointers[0], nullptr, attributes.get(), pointers.data(), environ);
  if (error != 0) throw_os_error({error, std::generic_category()}, argv[0]);
  return pid;
}

int decode_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

void sleep_step() {
  const timespec step{0, POLL_STEP_NS};
  nanosleep(&step, nullptr);
}

// Blocks until the child has ended and been reaped, whatever signals arrive.
void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Asks the child to end, insists after the grace period, and reaps it.
void terminate(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + TERMINATE_GRACE;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    sleep_step();
  }
  kill(pid, SIGKILL);
  reap(pid);
}

// Lets `on_interrupt` decide whether an interrupted wait goes on.
void handle_interrupt(pid_t pid, const std::function<void()>& on_interrupt) {
  if (!on_interrupt) return;
  try {
    on_interrupt();
  } catch (...) {
    terminate(pid);
    throw;
  }
}

}  // namespace

int run_process(const std::vector<std::string>& argv, const std::function<void()>& on_interrupt) {
  if (argv.empty()) throw ValueError("Cannot run an empty command");
  const pid_t pid = spawn(argv);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) return decode_status(status);
    if (errno != EINTR) {
      // ECHILD: someone else reaped the child (SIGCHLD ignored); its status
      // is unknown, which must not pass for success.
      throw_os_error({errno, std::generic_category()}, argv[0]);
    }
    handle_interrupt(pid, on_interrupt);
  }
}

}  // namespace velmora::common
