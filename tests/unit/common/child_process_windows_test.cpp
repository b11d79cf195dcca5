// The child-process layer against real Windows processes: a small echo
// program (echo_args_windows.cpp) started through CreateProcessW.
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/this_program_windows.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::echo_program;
using velmora::testing::read_bytes;
using velmora::testing::TempDir;
using Argv = std::vector<std::string>;

// What the echo program writes for `args`: each twice, as the C runtime and
// as process_arguments read them.
std::string echoed(const Argv& args) {
  std::string list;
  for (const std::string& arg : args) list += arg + '\0';
  return list + "--\n" + list;
}

// Runs the echo program from `program` with `args`, expecting status 0, and
// returns what it wrote.
std::string echo(const TempDir& dir, const fs::path& program, const Argv& args) {
  const fs::path out = dir / "echoed";
  Argv argv = {path_text(program), path_text(out), "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(run_process(argv), 0);
  return read_bytes(out);
}

TEST(RunProcessWindows, ArgumentsArriveExactly) {
  const Argv cases[] = {
      {},
      {""},
      {"", "", ""},
      {"plain", "with space", "tab\there"},
      {"say \"hi\"", "\"", "\"\"", "a\\\"b"},
      {"back\\slash\\", "two\\\\", "C:\\Program Files\\", "\\\\server\\share\\"},
      {"trailing space ", " leading", "ends with backslash and space \\"},
      {"caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87 \xe5\xa3\xb0.wav", "\xf0\x9f\x98\x80"},
      {"&", "|", "^", "%PATH%", "<>", "*", "?", "'single'", "a\nb"},
  };
  TempDir dir;
  for (const Argv& args : cases) {
    std::string trace;
    for (const std::string& arg : args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(echo(dir, echo_program(), args), echoed(args));
  }
}

// Spaces and non-ASCII text in the program's own path, as under a user's
// profile folder.
TEST(RunProcessWindows, ProgramPathWithSpacesAndNonAsciiText) {
  TempDir dir;
  const fs::path folder =
      dir.path() / path_from_text("Program Files \xe5\xa3\xb0\xe9\x9f\xb3 Ren\xc3\xa9");
  fs::create_directories(folder);
  const fs::path program = folder / "echo args.exe";
  fs::copy_file(echo_program(), program);
  const Argv args = {"x y", "\xc3\xa9\\"};
  EXPECT_EQ(echo(dir, program, args), echoed(args));
}

// A child started by run_process ends when the process that started it is
// killed outright: the holder runs a sleeper and is terminated.
TEST(RunProcessWindows, ChildEndsWhenItsParentIsKilled) {
  TempDir dir;
  const fs::path pid_file = dir / "sleeper.pid";
  const std::string program = path_text(echo_program());
  const std::u16string line = utf8_to_utf16(
      windows_command_line({program, "--hold", program, "--sleep", path_text(pid_file)}));
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION holder{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &holder));
  CloseHandle(holder.hThread);
  for (int waited = 0; !fs::exists(pid_file) && waited < 600; ++waited) Sleep(50);
  ASSERT_TRUE(fs::exists(pid_file));
  const DWORD sleeper_id = static_cast<DWORD>(std::stoul(read_bytes(pid_file)));
  const HANDLE sleeper = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, sleeper_id);
  ASSERT_NE(sleeper, nullptr);
  TerminateProcess(holder.hProcess, 1);
  EXPECT_EQ(WaitForSingleObject(holder.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(holder.hProcess);
  const DWORD ended = WaitForSingleObject(sleeper, 10000);
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the sleeper outlived the process that started it";
  if (ended != WAIT_OBJECT_0) TerminateProcess(sleeper, 1);
  CloseHandle(sleeper);
}

// Codes of 2^31 and more (a crash, a missing DLL) stay positive, as Python's
// returncode has them.
TEST(RunProcessWindows, ReturnsExitStatus) {
  const std::uint32_t statuses[] = {0,     1,          3,          255,        256,
                                    70000, 0x7FFFFFFF, 0xC0000005, 0xC0000135, 0xFFFFFFFF};
  TempDir dir;
  for (const std::uint32_t status : statuses) {
    SCOPED_TRACE(status);
    EXPECT_EQ(
        run_process({path_text(echo_program()), path_text(dir / "out"), std::to_string(status)}),
        std::int64_t{status});
  }
}

struct KeyboardInterrupt : std::runtime_error {
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

// Ctrl+C reaches ffmpeg too, which may end (status 255) before our wait has
// seen the signal: the check after the child's end still counts it. Here the
// signal comes while the child runs, and the child ends on its own at once;
// the check throws from then on.
TEST(RunProcessWindows, InterruptNoticedOnlyAfterTheChildEndedStillThrows) {
  TempDir dir;
  int checks = 0;
  EXPECT_THROW(run_process({path_text(echo_program()), path_text(dir / "out"), "255"},
                           [&] {
                             if (++checks > 1) throw KeyboardInterrupt();
                           }),
               KeyboardInterrupt);
  EXPECT_EQ(checks, 2);  // before the wait, and after the child ended
}

volatile std::sig_atomic_t recorded = 0;

extern "C" void record_signal(int signum) { recorded = signum; }

// A host's handler (Python's records the signal) and a signal that comes
// after the check found nothing and before the wait blocks: the wait wakes at
// once and the child, which would sleep a minute, is ended.
TEST(RunProcessWindows, ASignalJustBeforeTheWaitBlocksEndsIt) {
  for (const int signum : {SIGINT, SIGTERM, SIGBREAK}) {
    SCOPED_TRACE(signum);
    TempDir dir;
    recorded = 0;
    const auto saved = std::signal(signum, record_signal);
    int checks = 0;
    EXPECT_THROW(run_process({path_text(echo_program()), "--sleep", path_text(dir / "pid")},
                             [&] {
                               ++checks;
                               if (recorded != 0) throw KeyboardInterrupt();
                               if (checks == 1) std::raise(signum);
                             }),
                 KeyboardInterrupt);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(recorded, signum);
    std::signal(signum, saved);
  }
}

// CPython on Windows says "returned non-zero exit status 3221225477." of a
// crashed child, never "died with unknown signal".
TEST(RunCheckedWindows, NonZeroStatusIsProcessErrorNamingCommand) {
  struct Case {
    const char* status_text;
    std::int64_t status;
  };
  const Case cases[] = {{"4", 4}, {"3221225477", 0xC0000005}, {"3221225781", 0xC0000135}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_text);
    const Argv argv = {path_text(echo_program()), path_text(dir / "out"), c.status_text};
    try {
      run_checked(argv);
      ADD_FAILURE() << "no error";
    } catch (const ProcessError& error) {
      EXPECT_EQ(error.status(), c.status);
      Json cmd = Json::array();
      for (const std::string& arg : argv) cmd.push_back(arg);
      EXPECT_EQ(std::string(error.what()), "Command '" + python_repr(cmd) +
                                               "' returned non-zero exit status " + c.status_text +
                                               ".");
    }
  }
}

// Points this process's standard error at a file while alive, as the product's
// launcher points it at a pipe.
class RedirectedStandardError {
 public:
  explicit RedirectedStandardError(const fs::path& file)
      : saved_(GetStdHandle(STD_ERROR_HANDLE)),
        file_(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
    SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~RedirectedStandardError() {
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(file_);
  }
  RedirectedStandardError(const RedirectedStandardError&) = delete;
  RedirectedStandardError& operator=(const RedirectedStandardError&) = delete;

 private:
  HANDLE saved_;
  HANDLE file_;
};

TEST(RunProcessWindows, ChildWritesToTheCallersStandardError) {
  TempDir dir;
  int status = -1;
  {
    const RedirectedStandardError redirected(dir / "err");
    status = run_process({path_text(echo_program()), path_text(dir / "out"), "7", "a", "b"});
  }
  EXPECT_EQ(status, 7);
  EXPECT_EQ(read_bytes(dir / "err"), "echo_args: 2 arguments\n");
}

// A failure line reaches a pipe or file as UTF-8, whatever the code page, with
// a bare line feed as on POSIX: the product decodes the runner's pipe as UTF-8.
TEST(RunProcessWindows, FailureLinesReachAFileOrPipeAsUtf8) {
  TempDir dir;
  const std::string line = "Fehler: \u00fc \u4e2d\u6587 \U0001F600 'C:\\Daten\\x'";
  int status = -1;
  {
    const RedirectedStandardError redirected(dir / "err");
    status = run_process({path_text(echo_program()), "--say", line});
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_bytes(dir / "err"), line + "\n");
}

// As on POSIX, a missing program is FileNotFoundError naming it, in Python's
// words for a Windows error: "[WinError 2] <system text>: 'name'".
TEST(RunProcessWindows, MissingProgramIsFileNotFoundErrorNamingIt) {
  TempDir dir;
  struct Case {
    std::string program;
    std::string head;
  };
  // Windows versions differ on whether a missing folder is "path not found"
  // (3) or "file not found" (2); both must be FileNotFoundError.
  const Case cases[] = {
      {"velmora-no-such-program", "[WinError 2] "},
      {path_text(dir / "missing.exe"), "[WinError 2] "},
      {path_text(dir / "no such folder" / "ffmpeg.exe"), "[WinError "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    try {
      run_process({c.program, "-version"});
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_STREQ(error.kind(), "FileNotFoundError");
      EXPECT_EQ(error.filename(), c.program);
      const std::string text = error.what();
      const std::string head = c.head;
      const std::string tail = ": " + python_repr(Json(c.program));
      ASSERT_GT(text.size(), head.size() + tail.size()) << text;
      EXPECT_EQ(text.substr(0, head.size()), head);
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      const std::size_t start = text.find("] ") + 2;
      const std::string message = text.substr(start, text.size() - start - tail.size());
      EXPECT_EQ(message, error.strerror_text());
      EXPECT_EQ(message.find_first_of(".\r\n"), std::string::npos) << message;
    }
  }
}

// A lone surrogate cannot be sent through run_process (its arguments are
// UTF-8), so the echo program is started directly: process_arguments must
// refuse the argument rather than turn it into U+FFFD, another file's name.
TEST(ProcessArguments, LoneSurrogateIsRefusedNotReplaced) {
  TempDir dir;
  std::wstring command =
      L"\"" + echo_program().wstring() + L"\" \"" + (dir / "out").wstring() + L"\" 0 ok \xD800.wav";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 100u);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RunProcessWindows, ArgumentThatIsNotUtf8IsValueError) {
  EXPECT_THROW(run_process({path_text(echo_program()), "out", "0", "\xff"}), ValueError);
  EXPECT_THROW(run_process({path_text(echo_program()), std::string("a\0b", 3)}), ValueError);
}

}  // namespace
}  // namespace velmora::common
