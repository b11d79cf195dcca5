// A serve session on Windows, blocked reading its next line from an empty
// pipe or writing an event to a full pipe nobody reads, ends at Ctrl+C: the
// C runtime's console handler raises SIGINT in a thread of its own, as the
// raise from the test's thread does here.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/platform/descriptors.h"
#include "src/runner_kit/serve.h"

namespace velmora::runner_kit {
namespace {

volatile std::sig_atomic_t interrupts = 0;

void __cdecl count_interrupt(int signum) {
  interrupts = interrupts + 1;
  std::signal(signum, count_interrupt);  // the C runtime reset it
}

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(_pipe(fds, 4096, _O_BINARY), 0); }
  ~Pipe() {
    for (const int fd : fds) platform::close_descriptor(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

struct Session {
  const char* name;
  std::function<void(Pipe&, const std::function<void()>&)> serve;
  // Gives a session that Ctrl+C failed to end what it waits for, so that the
  // test fails rather than hangs.
  std::function<void(Pipe&)> unblock;
};

const Session SESSIONS[] = {
    {"waiting for the next serve line",
     [](Pipe& pipe, const auto& check) {
       LineReader reader(pipe.fds[0], check);
       while (reader.next()) {
       }
     },
     [](Pipe& pipe) { _write(pipe.fds[1], "{}\n", 3); }},
    {"writing events nobody reads",
     [](Pipe& pipe, const auto& check) {
       const EventWriter events(pipe.fds[1], check);
       const std::string line =
           "{\"event\": \"progress\", \"message\": \"" + std::string(3000, 'x') + "\"}\n";
       for (;;) events.write(line);
     },
     [](Pipe& pipe) {
       char drain[65536];
       _read(pipe.fds[0], drain, sizeof drain);
     }},
};

TEST(ServeWindows, CtrlCEndsASessionBlockedOnItsPipes) {
  for (const Session& session : SESSIONS) {
    SCOPED_TRACE(session.name);
    const auto saved = std::signal(SIGINT, count_interrupt);
    interrupts = 0;
    Pipe pipe;
    std::atomic<int> checks{0};
    std::atomic<bool> interrupted{false};
    const HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread server([&] {
      try {
        session.serve(pipe, [&] {
          ++checks;
          if (interrupts != 0) throw Interrupted();
        });
      } catch (const Interrupted&) {
        interrupted = true;
      }
      SetEvent(ended);
    });
    while (checks == 0) Sleep(1);
    std::raise(SIGINT);
    // A generous bound, only so that a session nobody wakes fails the test
    // instead of hanging the whole test program.
    const bool woken = WaitForSingleObject(ended, 20000) == WAIT_OBJECT_0;
    if (!woken && interrupts == 0) interrupts = 1;
    while (WaitForSingleObject(ended, 0) != WAIT_OBJECT_0) {
      session.unblock(pipe);
      Sleep(10);
    }
    server.join();
    CloseHandle(ended);
    std::signal(SIGINT, saved);
    EXPECT_TRUE(woken) << "the session went on after Ctrl+C";
    EXPECT_TRUE(interrupted) << "the session ended without the check's exception";
  }
}

}  // namespace
}  // namespace velmora::runner_kit
