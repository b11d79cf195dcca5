// The waits that a signal wakes, on Windows: a serve session blocked reading
// its input from an empty pipe, or writing an event to a full pipe nobody
// reads, is woken by Ctrl+C (the C runtime's SIGINT, which its console
// handler raises in a thread of its own) and by the console's close events,
// which raise SIGTERM.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/platform/console_events_windows.h"
#include "src/platform/descriptors.h"

namespace velmora::platform {
namespace {

volatile std::sig_atomic_t recorded = 0;

void __cdecl record_signal(int signum) {
  recorded = signum;
  // The C runtime resets a handler before it runs it; a host's handler (as
  // Python's) puts itself back.
  std::signal(signum, record_signal);
}

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// A host's handler for `signum` (records it, as Python's does), put back as
// it was afterwards.
class HostHandler {
 public:
  explicit HostHandler(int signum) : signum_(signum), saved_(std::signal(signum, record_signal)) {
    recorded = 0;
  }
  ~HostHandler() {
    std::signal(signum_, saved_);
    recorded = 0;
  }
  HostHandler(const HostHandler&) = delete;
  HostHandler& operator=(const HostHandler&) = delete;

 private:
  int signum_;
  void(__cdecl* saved_)(int);
};

struct Pipe {
  int fds[2] = {-1, -1};
  // A small buffer, so that one write fills it.
  Pipe() { EXPECT_EQ(_pipe(fds, 4096, _O_BINARY), 0); }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) close_descriptor(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// How a serve session reads a line: the wait, then the read.
void read_serve_input(int fd, const std::function<void()>& check) {
  char chunk[65536];
  for (;;) {
    wait_for_descriptor(fd, WaitFor::reading, check);
    const long count = read_descriptor(fd, chunk, sizeof chunk);
    if (count <= 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

// How a serve session writes its events: each piece after a wait, again
// after EINTR or EAGAIN; nobody reads, so the pipe fills.
void write_serve_events(int fd, const std::function<void()>& check) {
  const std::string block(4096, 'x');
  for (;;) {
    wait_for_descriptor(fd, WaitFor::writing, check);
    if (write_descriptor(fd, block.data(), block.size()) < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

struct Blocked {
  const char* name;
  std::function<void(Pipe&, const std::function<void()>&)> wait;
  // Ends a wait that the wake-up failed to end: input for the reader, room
  // for the writer (the test then fails rather than hangs).
  std::function<void(Pipe&)> unblock;
};

const Blocked BLOCKED_WAITS[] = {
    {"reading an empty pipe",
     [](Pipe& pipe, const auto& check) { read_serve_input(pipe.fds[0], check); },
     [](Pipe& pipe) { _write(pipe.fds[1], "rescued\n", 8); }},
    {"writing a full pipe",
     [](Pipe& pipe, const auto& check) { write_serve_events(pipe.fds[1], check); },
     [](Pipe& pipe) {
       char drain[65536];
       _read(pipe.fds[0], drain, sizeof drain);
     }},
};

// Runs `blocked` in a thread of its own with the host's check, and `stop`
// (what the signal's source does) once the check has found nothing: the
// wait must end with the check's exception, without any help.
void expect_woken(const Blocked& blocked, const std::function<void()>& stop) {
  Pipe pipe;
  std::atomic<int> checks{0};
  std::atomic<bool> interrupted{false};
  const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread waiter([&] {
    try {
      blocked.wait(pipe, [&] {
        ++checks;
        if (recorded != 0) throw Interrupted();
      });
    } catch (const Interrupted&) {
      interrupted = true;
    }
    SetEvent(ended);
  });
  while (checks == 0) Sleep(1);
  stop();
  // A generous bound, only so that a wait nobody wakes fails the test
  // instead of hanging the whole test program.
  const bool woken = WaitForSingleObject(ended, 20000) == WAIT_OBJECT_0;
  if (!woken && recorded == 0) recorded = SIGABRT;  // so that the check ends the loop
  while (WaitForSingleObject(ended, 0) != WAIT_OBJECT_0) {
    blocked.unblock(pipe);
    Sleep(10);
  }
  waiter.join();
  CloseHandle(ended);
  EXPECT_TRUE(woken) << "the wait went on after the signal";
  EXPECT_TRUE(interrupted) << "the wait ended without the check's exception";
  EXPECT_GE(checks, 2) << "the check ran only before the wait";
}

// Ctrl+C: the C runtime's console handler raises SIGINT in a thread of its
// own, as this raise from the test's thread does.
TEST(SignalWaitWindows, SigintFromAnotherThreadWakesABlockedServeWait) {
  for (const Blocked& blocked : BLOCKED_WAITS) {
    SCOPED_TRACE(blocked.name);
    const HostHandler handler(SIGINT);
    expect_woken(blocked, [] { std::raise(SIGINT); });
    EXPECT_EQ(recorded, SIGINT);
  }
}

// Closing the console window (or logging off, or shutting down) is a stop
// request: SIGTERM for the host's handler, and the waits woken.
TEST(SignalWaitWindows, ConsoleCloseEventsRaiseSigtermAndWakeABlockedServeWait) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    for (const Blocked& blocked : BLOCKED_WAITS) {
      SCOPED_TRACE(std::string(blocked.name) + ", console event " + std::to_string(event));
      const HostHandler handler(SIGTERM);
      bool handled = false;
      expect_woken(blocked, [&] { handled = stop_for_console_event(event); });
      EXPECT_TRUE(handled);
      EXPECT_EQ(recorded, SIGTERM);
    }
  }
}

// Ctrl+C and Ctrl+Break stay the C runtime's; a close event with no SIGTERM
// handler is left to the system, which ends the process.
TEST(SignalWaitWindows, OtherConsoleEventsAndUnhandledSigtermAreLeftAlone) {
  {
    const HostHandler handler(SIGTERM);
    EXPECT_FALSE(stop_for_console_event(CTRL_C_EVENT));
    EXPECT_FALSE(stop_for_console_event(CTRL_BREAK_EVENT));
    EXPECT_EQ(recorded, 0);
  }
  const auto saved = std::signal(SIGTERM, SIG_DFL);
  EXPECT_FALSE(stop_for_console_event(CTRL_CLOSE_EVENT));
  std::signal(SIGTERM, saved);
}

// A read that a wake-up interrupted loses nothing: what the helper read in
// the meantime is what the next read returns.
TEST(SignalWaitWindows, InputArrivingAfterAnInterruptedWaitIsReadWhole) {
  const HostHandler handler(SIGINT);
  Pipe pipe;
  EXPECT_THROW(wait_for_descriptor(pipe.fds[0], WaitFor::reading,
                                   [] {
                                     if (recorded != 0) throw Interrupted();
                                     std::raise(SIGINT);
                                   }),
               Interrupted);
  recorded = 0;
  ASSERT_EQ(_write(pipe.fds[1], "line\n", 5), 5);
  EXPECT_TRUE(wait_for_descriptor(pipe.fds[0], WaitFor::reading, [] {}));
  char got[16] = {};
  EXPECT_EQ(read_descriptor(pipe.fds[0], got, 2), 2);
  EXPECT_EQ(read_descriptor(pipe.fds[0], got + 2, sizeof got - 2), 3);
  EXPECT_EQ(std::string(got), "line\n");
  close_descriptor(pipe.fds[1]);
  pipe.fds[1] = -1;
  EXPECT_TRUE(wait_for_descriptor(pipe.fds[0], WaitFor::reading, [] {}));
  EXPECT_EQ(read_descriptor(pipe.fds[0], got, sizeof got), 0) << "the end of input";
}

// A descriptor number closed with input read ahead and opened again for
// another pipe reads that pipe's input, not the closed one's.
TEST(SignalWaitWindows, AReusedDescriptorNumberReadsItsOwnPipe) {
  int number = -1;
  {
    Pipe first;
    number = first.fds[0];
    ASSERT_EQ(_write(first.fds[1], "old", 3), 3);
    ASSERT_TRUE(wait_for_descriptor(first.fds[0], WaitFor::reading, [] {}));
  }
  Pipe second;
  if (second.fds[0] != number) GTEST_SKIP() << "the C runtime gave the new pipe another number";
  ASSERT_EQ(_write(second.fds[1], "new", 3), 3);
  ASSERT_TRUE(wait_for_descriptor(second.fds[0], WaitFor::reading, [] {}));
  char got[8] = {};
  EXPECT_EQ(read_descriptor(second.fds[0], got, sizeof got), 3);
  EXPECT_EQ(std::string(got), "new");
}

}  // namespace
}  // namespace velmora::platform
