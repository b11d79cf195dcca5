/*
 * Tests the child-process helpers: running a program and returning its status, the checked variant
 * that throws ProcessError, the text of a failed call, and quoting for a Windows command line. The
 * POSIX tests redirect the test's own standard streams, send real signals from a helper thread,
 * and fork a runner. They show how a wait reacts to interrupts and when the child is ended. Where
 * Python defines the expected text, a Python oracle produces it and the C++ output must match
 * exactly.
 */
#include "src/common/child_process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/errors.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_bytes;
using velmora::testing::TempDir;
using namespace std::chrono_literals;

using Argv = std::vector<std::string>;

// The tests down to RunChecked drive POSIX programs and signals; the Windows
// build runs its own against a Windows echo program (child_process_windows_test).
#ifndef _WIN32
TEST(RunProcess, ReturnsExitStatusOrMinusSignal) {
  // A child ended by a signal reports the negated signal number (SIGKILL -9, SIGTERM -15); the
  // shell sends it to itself through $$.
  struct Case {
    Argv argv;
    int status;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "kill -KILL $$"}, -9},
      {{"sh", "-c", "kill -TERM $$"}, -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(run_process(c.argv), c.status);
  }
}

// Shell syntax in arguments must reach the child as plain text.
TEST(RunProcess, PassesArgumentsUnchanged) {
  TempDir dir;
  const fs::path out = dir / "args";
  const Argv args = {"plain",
                     "with space",
                     "it's",
                     "say \"hi\"",
                     "",
                     "back\\slash\\",
                     "$HOME",
                     "*",
                     "; rm x",
                     "a\nb",
                     "caf\xc3\xa9 \xe4\xb8\xad"};
  // sh takes the output path as $0 and the remaining arguments as positional parameters. printf
  // writes each one followed by NUL, so the file holds exactly what arrived, empty and
  // newline-holding arguments included.
  Argv argv = {"sh", "-c", "for a; do printf '%s\\0' \"$a\"; done > \"$0\"", out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_process(argv), 0);
  std::string expected;
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(read_bytes(out), expected);
}

// Points one of this process's standard streams at a file while alive.
class RedirectedFd {
 public:
  // dup saves the original descriptor first. The file is then opened, placed on fd by dup2, and
  // its own descriptor closed, so only fd refers to it.
  RedirectedFd(int fd, const fs::path& file, int flags) : fd_(fd), saved_(dup(fd)) {
    const int opened = open(file.c_str(), flags, 0600);
    dup2(opened, fd);
    close(opened);
  }
  // Restores the saved descriptor and closes the copy. The objects are destroyed in reverse order,
  // so stderr is restored first.
  ~RedirectedFd() {
    dup2(saved_, fd_);
    close(saved_);
  }
  RedirectedFd(const RedirectedFd&) = delete;
  RedirectedFd& operator=(const RedirectedFd&) = delete;

 private:
  int fd_;
  int saved_;
};

TEST(RunProcess, ChildSharesStandardStreams) {
  TempDir dir;
  const fs::path in = dir.write("in", "hello\n");
  int status = -1;
  {
    // Flushed first, so that output buffered earlier is not written into the redirected files.
    std::fflush(stdout);
    std::fflush(stderr);
    const RedirectedFd stdin_file(0, in, O_RDONLY);
    const RedirectedFd stdout_file(1, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    const RedirectedFd stderr_file(2, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
    // The child reads stdin and writes to both stdout and stderr, so all three files show the
    // expected text only if it inherits the test's descriptors.
    status = run_process({"sh", "-c", "read line; echo \"got $line\"; echo oops >&2"});
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_bytes(dir / "out"), "got hello\n");
  EXPECT_EQ(read_bytes(dir / "err"), "oops\n");
}

// Python's subprocess is the oracle for the text of a failure to start.
TEST(RunProcess, FailureToStartMatchesPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  // The programs cover a name looked up on PATH, missing paths (one with a quote in its name), and
  // two paths that exist but are not runnable programs: a script file and a directory.
  const fs::path not_executable = dir.write("not_executable", "#!/bin/sh\n");
  fs::create_directories(dir / "folder");
  const Argv programs = {"velmora-no-such-program", (dir / "missing" / "ffmpeg").string(),
                         (dir / "it's missing").string(), not_executable.string(),
                         (dir / "folder").string()};
  const auto expected =
      velmora::testing::python_errors("subprocess", "subprocess.run([args])", programs);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(programs[i]);
    velmora::testing::expect_python_os_error(expected[i], [&] {
      run_process({programs[i], "-version"});
    });
  }
}

#endif

TEST(RunProcess, EmptyCommandIsValueError) { EXPECT_THROW(run_process({}), ValueError); }

#ifndef _WIN32

// The child would see an argument only up to its NUL: another program, or
// another file for ffmpeg to write. Python refuses to start it at all.
TEST(RunProcess, EmbeddedNulIsValueErrorAsInPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  const fs::path ran = dir / "ran";
  const std::string script = "echo ran > '" + ran.string() + "'";
  // The NUL sits in an argument, in the program name, or at the end of the script. Each must be
  // refused before anything runs.
  const std::vector<Argv> cases = {{"sh", "-c", script, std::string("a\0b", 3)},
                                   {std::string("sh\0x", 4), "-c", script},
                                   {"sh", "-c", script + std::string("\0", 1)}};
  const auto expected =
      velmora::testing::python_errors("subprocess", "subprocess.run(args)", cases);
  // Confirms the oracle itself started no child, so that the later checks on the marker file show
  // that run_process started none either.
  ASSERT_FALSE(fs::exists(ran)) << "Python started a child";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(cases[i]).dump());
    ASSERT_EQ(expected[i][0], "ValueError");
    try {
      run_process(cases[i]);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), expected[i][1]);
    }
    EXPECT_FALSE(fs::exists(ran));
  }
}

// Set only by the signal handler; sig_atomic_t makes that write allowed inside a handler.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) { interrupted = 1; }

// A SIGINT handler like Python's: no SA_RESTART, so a blocked wait sees EINTR;
// and a thread that keeps sending SIGINT to the waiting thread.
class InterruptingThread {
 public:
  InterruptingThread() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &saved_);
    // Captures the constructing thread, so pthread_kill targets the thread that will wait rather
    // than any thread the process picks.
    sender_ = std::thread([this, target = pthread_self()] {
      while (!stop_) {
        std::this_thread::sleep_for(100ms);
        if (!stop_) pthread_kill(target, SIGINT);
      }
    });
  }
  // Stops and joins the sender before restoring the old handler, so no SIGINT arrives under the
  // default action, which would end the test process.
  ~InterruptingThread() {
    stop_ = true;
    sender_.join();
    sigaction(SIGINT, &saved_, nullptr);
  }
  InterruptingThread(const InterruptingThread&) = delete;
  InterruptingThread& operator=(const InterruptingThread&) = delete;

 private:
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

pid_t read_pid(const fs::path& file) {
  // Polls up to 100 times, 10 ms apart, for the PID to appear; stol throws if the file is still
  // empty.
  for (int attempt = 0; attempt < 100 && read_bytes(file).empty(); ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  return static_cast<pid_t>(std::stol(read_bytes(file)));
}

// Signal 0 only probes; ESRCH means that no process with this PID remains.
bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Thrown by the interrupt callbacks, so the tests can tell their own exception from any other.
struct KeyboardInterrupt : std::runtime_error {
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// The child sleeps 30 s; the interrupt must end it and come back long before.
// A child that ignores SIGTERM is killed after the grace period.
TEST(RunProcess, InterruptThatThrowsEndsTheChild) {
  struct Case {
    const char* name;
    const char* script;
  };
  // $$ is written before exec, and exec keeps the PID, so the file names the sleeping process.
  // trap '' TERM makes the child ignore SIGTERM.
  const Case cases[] = {
      {"child ends on SIGTERM", "echo $$ > \"$0\"; exec sleep 30"},
      {"child ignores SIGTERM", "trap '' TERM; echo $$ > \"$0\"; exec sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    {
      const InterruptingThread sender;
      EXPECT_THROW(run_process({"sh", "-c", c.script, pid_file.string()},
                               [&] {
                                 ++calls;
                                 if (interrupted) throw KeyboardInterrupt();
                               }),
                   KeyboardInterrupt);
    }
    // Both cases must return well inside the 30 s sleep, grace period included.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
  }
}

TEST(RunProcess, InterruptThatReturnsKeepsWaiting) {
  struct Case {
    const char* name;
    bool with_callback;
  };
  const Case cases[] = {{"callback returns", true}, {"no callback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::function<void()> on_interrupt;
    // The second case passes an empty std::function, so run_process has to work without a
    // callback.
    if (c.with_callback) on_interrupt = [&] { ++calls; };
    int status = -1;
    {
      const InterruptingThread sender;
      status = run_process({"sh", "-c", "sleep 0.5; exit 7"}, on_interrupt);
    }
    EXPECT_EQ(status, 7);
    if (c.with_callback) {
      EXPECT_GE(calls, 1);
    }
  }
}

// A signal the child got too may end it before the wait is interrupted (here
// the child signals us itself, and the handler restarts the wait): the
// interrupt still wins over the child's exit status.
TEST(RunProcess, InterruptNoticedOnlyAfterTheChildEndedStillThrows) {
  interrupted = 0;
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets a blocked wait resume after SIGUSR1, so only the flag records that a signal
  // came.
  action.sa_flags = SA_RESTART;
  struct sigaction saved {};
  sigaction(SIGUSR1, &action, &saved);
  const auto on_interrupt = [] {
    if (interrupted) throw KeyboardInterrupt();
  };
  // The shell's $PPID is this test process; the child signals it and exits 1 at once.
  EXPECT_THROW(run_process({"sh", "-c", "kill -USR1 $PPID; exit 1"}, on_interrupt),
               KeyboardInterrupt);
  sigaction(SIGUSR1, &saved, nullptr);
  interrupted = 0;
  // With the flag clear, the same callback does not throw and status 1 comes back.
  EXPECT_EQ(run_process({"sh", "-c", "exit 1"}, on_interrupt), 1);
}

// A signal whose handler ran between starting the child and waiting for it
// must still end the child at once, not when it ends on its own (here the
// marker it would write after a second).
TEST(RunProcess, InterruptPendingBeforeTheWaitEndsTheChild) {
  TempDir dir;
  const fs::path marker = dir / "finished";
  // The callback throws whenever it is called, so the child must be ended before its one-second
  // sleep finishes and the marker is written.
  EXPECT_THROW(run_process({"sh", "-c", "sleep 1; touch \"$0\"", marker.string()},
                           [] { throw KeyboardInterrupt(); }),
               KeyboardInterrupt);
  EXPECT_FALSE(fs::exists(marker));
}

// Gone, or a zombie nobody reaps (PID 1 of a container may not).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No stat file means the process is gone.
  if (!std::getline(stat, text)) return true;
  // The state letter follows ") ", found from the last parenthesis because the command name may
  // itself contain ")".
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

#ifdef __linux__
// A runner killed outright (SIGKILL, no handler runs) takes its child along.
TEST(RunProcess, ChildDiesWithAKilledParent) {
  TempDir dir;
  const fs::path pid_file = dir / "pid";
  // The runner is a forked copy of the test process, so SIGKILL ends it with no handler or
  // destructor running.
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    run_process({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()});
    _exit(0);
  }
  // Waits up to 5 s for the grandchild to record its PID.
  for (int i = 0; i < 500 && (!fs::exists(pid_file) || read_bytes(pid_file).empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const pid_t child = read_pid(pid_file);
  kill(runner, SIGKILL);
  // Reaps the runner so it does not linger as a zombie.
  waitpid(runner, nullptr, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !(ended = process_ended(child)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  // Kills a surviving child so that the sleep does not outlive the test.
  if (!ended) kill(child, SIGKILL);
}
#endif

TEST(RunChecked, NonZeroStatusIsProcessError) {
  EXPECT_NO_THROW(run_checked({"true"}));
  try {
    run_checked({"sh", "-c", "exit 4"});
    ADD_FAILURE() << "no error";
  } catch (const ProcessError& error) {
    EXPECT_EQ(error.status(), 4);
    EXPECT_STREQ(error.what(), "Command '['sh', '-c', 'exit 4']' returned non-zero exit status 4.");
  }
}
#endif

// Draws 0 to max_length units, each a whole string, so multibyte characters are never split.
std::string random_text(std::mt19937& random, const std::vector<std::string>& alphabet,
                        std::size_t max_length) {
  std::string text;
  for (std::size_t n = random() % (max_length + 1); n > 0; --n) {
    text += alphabet[random() % alphabet.size()];
  }
  return text;
}

// The units include quotes, backslashes, whitespace, multibyte UTF-8 and a control character.
const std::vector<std::string> TRICKY_ALPHABET = {
    "a",  "b", " ",  "\t",       "\"",           "\\",
    "\\", "'", "\n", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
    "&",  "^", "%",  "\x7f"};

TEST(CalledProcessErrorText, MatchesPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::mt19937 random(7);
  nlohmann::json cases = nlohmann::json::array();
  // Statuses from -70 to 260, without 0, cover deaths by signal, ordinary exit codes and values
  // above 255.
  for (int status = -70; status <= 260; ++status) {
    if (status == 0) continue;
    Argv argv;
    for (std::size_t n = random() % 4; n > 0; --n)
      argv.push_back(random_text(random, TRICKY_ALPHABET, 6));
    cases.push_back({argv, status});
  }
  const std::string script = R"(
import json, subprocess, sys
print(json.dumps([str(subprocess.CalledProcessError(s, a)) for a, s in json.load(open(sys.argv[1]))]))
)";
  const auto expected =
      nlohmann::json::parse(velmora::testing::run_python_oracle(script, cases.dump()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Argv argv = cases[i][0];
    const int status = cases[i][1];
    EXPECT_EQ(called_process_error_text(argv, status), expected[i]) << cases[i].dump();
  }
}

TEST(WindowsCommandLine, QuotesAsTheMicrosoftRuntimeParses) {
  struct Case {
    Argv argv;
    std::string line;
  };
  // Empty arguments and those holding a space or tab are quoted. Backslashes are doubled only when
  // a quote follows, either a literal one, which is then written as \", or the closing quote of a
  // quoted argument. Worked: a\"b becomes a\\\"b, and a trailing backslash in a quoted argument
  // becomes two.
  const Case cases[] = {
      {{}, ""},
      {{"ffmpeg", "-y"}, "ffmpeg -y"},
      {{""}, "\"\""},
      {{"C:\\Program Files\\ffmpeg.exe", "a"}, "\"C:\\Program Files\\ffmpeg.exe\" a"},
      {{"ab\"c", "\\", "d"}, "ab\\\"c \\ d"},
      {{"a\\\\\\b", "de fg", "h"}, "a\\\\\\b \"de fg\" h"},
      {{"a\\\"b", "c"}, "a\\\\\\\"b c"},
      {{"dir with space\\"}, "\"dir with space\\\\\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_command_line(c.argv), c.line) << nlohmann::json(c.argv).dump();
  }
}

TEST(WindowsCommandLine, MatchesPythonList2cmdline) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // A fixed seed, so the 4000 lists of up to four arguments repeat from run to run.
  std::mt19937 random(20240611);
  nlohmann::json cases = nlohmann::json::array();
  for (int i = 0; i < 4000; ++i) {
    Argv argv;
    for (std::size_t n = random() % 5; n > 0; --n)
      argv.push_back(random_text(random, TRICKY_ALPHABET, 8));
    cases.push_back(argv);
  }
  const std::string script = R"(
import json, subprocess, sys
print(json.dumps([subprocess.list2cmdline(a) for a in json.load(open(sys.argv[1]))]))
)";
  const auto expected =
      nlohmann::json::parse(velmora::testing::run_python_oracle(script, cases.dump()));
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(windows_command_line(cases[i]), expected[i]) << cases[i].dump();
  }
}

}  // namespace
}  // namespace velmora::common
