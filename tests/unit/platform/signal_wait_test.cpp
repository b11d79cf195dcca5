// The waits that a signal wakes: a signal that arrives between the check and
// the block, or in another thread, still wakes the wait, and one wake-up does
// not wake every later wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/platform/native_processes.h"
#include "src/platform/descriptors.h"
#include "src/platform/native_files.h"
#include "src/platform/signals.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t recorded = 0;

extern "C" void record_signal(int signum) { recorded = signum; }

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// A host's handler for `signum` (records it, as Python's does), put back as
// it was afterwards.
class HostHandler {
 public:
  explicit HostHandler(int signum) : signum_(signum) {
    recorded = 0;
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, &saved_);
  }
  ~HostHandler() {
    sigaction(signum_, &saved_, nullptr);
    recorded = 0;
  }
  HostHandler(const HostHandler&) = delete;
  HostHandler& operator=(const HostHandler&) = delete;

 private:
  int signum_;
  struct sigaction saved_ {};
};

// The host's interrupt check: throws once a signal was recorded.
void check() {
  if (recorded != 0) throw Interrupted();
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A pipe whose write end is full, so that writing would block.
void fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(65536, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// A child that would run for a minute unless killed.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
};

// Each thing a wait blocks on, none of which becomes ready by itself.
struct Blocked {
  const char* name;
  std::function<bool(const std::function<void()>&)> wait;
};

template <typename Test>
void for_each_blocked_wait(const Test& test) {
  Pipe empty;
  Pipe full;
  fill(full.fds[1]);
  const Sleeper sleeper;
  const Blocked waits[] = {
      {"reading an empty pipe",
       [&](const auto& on_interrupt) {
         return wait_for_descriptor(empty.fds[0], WaitFor::reading, on_interrupt);
       }},
      {"writing a full pipe",
       [&](const auto& on_interrupt) {
         return wait_for_descriptor(full.fds[1], WaitFor::writing, on_interrupt);
       }},
      {"a running child",
       [&](const auto& on_interrupt) { return wait_for_process(sleeper.pid, on_interrupt); }},
  };
  for (const int signum : {SIGINT, SIGTERM}) {
    for (const Blocked& blocked : waits) {
      SCOPED_TRACE(std::string(blocked.name) + ", signal " + std::to_string(signum));
      const HostHandler handler(signum);
      test(blocked, signum);
    }
  }
}

// The race a check-then-block wait has: the signal comes after the check
// found nothing and before the wait blocks. It must wake the wait.
TEST(SignalWait, ASignalBetweenTheCheckAndTheBlockWakesTheWait) {
  for_each_blocked_wait([](const Blocked& blocked, int signum) {
    int checks = 0;
    EXPECT_THROW(blocked.wait([&] {
      ++checks;
      check();
      if (checks == 1) raise(signum);  // found nothing, then the signal comes
    }),
                 Interrupted);
    EXPECT_EQ(checks, 2);
  });
}

// A signal taken by another thread (the waiting one blocks it) wakes the
// wait as well: no EINTR reaches the waiting thread.
TEST(SignalWait, ASignalTakenByAnotherThreadWakesTheWait) {
  for_each_blocked_wait([](const Blocked& blocked, int signum) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signum);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &only, &saved);
    std::atomic<bool> checked{false};
    std::atomic<bool> woken{false};
    // The sender lives on until the wait returns: the signal, pending for
    // the process, needs a thread that does not block it.
    std::thread sender([&] {
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // a new thread starts with ours
      while (!checked) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      kill(getpid(), signum);
      while (!woken) std::this_thread::sleep_for(1ms);
    });
    EXPECT_THROW(blocked.wait([&] {
      checked = true;
      check();
    }),
                 Interrupted);
    woken = true;
    sender.join();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  });
}

// A wake-up is used up by the wait it woke: after the signal was acted on, a
// later wait blocks until its timeout, with one check only.
TEST(SignalWait, AWakeUpDoesNotWakeLaterWaits) {
  const HostHandler handler(SIGINT);
  Pipe empty;
  EXPECT_THROW(wait_for_descriptor(empty.fds[0], WaitFor::reading,
                                   [] {
                                     check();
                                     raise(SIGINT);
                                   }),
               Interrupted);
  recorded = 0;  // acted on
  int checks = 0;
  EXPECT_FALSE(wait_for_descriptor(
      empty.fds[0], WaitFor::reading, [&] { ++checks; }, 50ms));
  EXPECT_EQ(checks, 1);
}

// A signal whose check does not end the wait (a signal the host lets pass)
// leaves the wait blocked until the thing is ready.
TEST(SignalWait, AWaitGoesOnWhenTheCheckReturns) {
  const HostHandler handler(SIGTERM);
  Pipe pipe;
  int checks = 0;
  EXPECT_TRUE(wait_for_descriptor(pipe.fds[0], WaitFor::reading, [&] {
    if (++checks == 1) {
      raise(SIGTERM);
    } else {
      EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
    }
  }));
  EXPECT_EQ(checks, 2);
}

// A FIFO's open ends only by a signal that interrupts it in its own thread:
// one taken by another thread is passed on, and the interrupt check acts on
// it. A rescue opens the FIFO's other end if the open stayed blocked.
TEST(SignalWait, ASignalInAnotherThreadEndsABlockedFifoOpen) {
  for (const int signum : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signum);
    const HostHandler handler(signum);
    char folder[] = "/tmp/velmora-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/report.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    set_interrupt_check(check);
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::this_thread::sleep_for(50ms);
      raise(signum);  // this thread's own: the handler runs here
      for (int waited = 0; waited < 1000 && !done; ++waited) std::this_thread::sleep_for(10ms);
      if (!done) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    });
    std::FILE* file = nullptr;
    EXPECT_THROW(file = open_native_file_interruptibly(fifo, "wb"), Interrupted);
    done = true;
    sender.join();
    if (file != nullptr) std::fclose(file);
    set_interrupt_check({});
    ::unlink(fifo.c_str());
    ::rmdir(folder);
  }
}

// The child's end wakes the wait, which leaves the child to be reaped.
TEST(SignalWait, TheChildsEndWakesTheWaitWithoutReapingIt) {
  const pid_t pid = fork();
  if (pid == 0) _exit(3);
  EXPECT_TRUE(wait_for_process(pid, {}));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(SignalWait, ATimeoutEndsTheWaitForARunningChild) {
  const Sleeper sleeper;
  EXPECT_FALSE(wait_for_process(sleeper.pid, {}, 20ms));
  EXPECT_EQ(waitpid(sleeper.pid, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace velmora::platform
