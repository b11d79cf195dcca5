#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/errors.h"

#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace velmora::testing {

// The interpreter whose behaviour is the oracle: the build's /usr/bin/python3,
// or VELMORA_ORACLE_PYTHON when set, so the same test executables also check
// the borrowed semantics against the product's Python 3.10.
inline std::string oracle_python() {
  const char* chosen = std::getenv("VELMORA_ORACLE_PYTHON");
  return chosen && *chosen ? chosen : VELMORA_PYTHON;
}

// The oracle is the build machine's CPython, which a Windows test program run
// under wine cannot start: tests that need it begin with this line and are
// skipped there, with the reason, while their neighbours still run.
#ifdef _WIN32
#define VELMORA_NEEDS_PYTHON_ORACLE() \
  GTEST_SKIP() << "needs the CPython oracle, which a Windows build cannot start"
#else
#define VELMORA_NEEDS_PYTHON_ORACLE() static_cast<void>(0)
#endif

// Runs `script` with the oracle interpreter, feeding it `input` as a file
// named by sys.argv[1], and returns what it printed on standard output. One
// interpreter start per call: tests batch thousands of cases into one input.
inline std::string run_python_oracle(const std::string& script, const std::string& input) {
#ifdef _WIN32
  static_cast<void>(script);
  static_cast<void>(input);
  throw std::runtime_error("the CPython oracle cannot run in a Windows build");
#else
  TempDir dir;
  const std::string script_path = dir.write("oracle.py", script).string();
  const std::string input_path = dir.write("input", input).string();
  // Started from an argument vector, never through a shell: no quoting of
  // the paths can go wrong.
  std::string python = oracle_python();
  std::vector<char*> argv = {python.data(), const_cast<char*>(script_path.c_str()),
                             const_cast<char*>(input_path.c_str()), nullptr};
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("cannot make a pipe for the oracle");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + python);
  }
  std::string output;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("oracle failed: " + python + " " + script_path);
  }
  return output;
#endif
}

// A value as one line of ASCII-only JSON, for an oracle's input file: both
// sides read the same value whatever it holds, and the line prints plainly in
// a failure message.
inline std::string as_line(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true);
}

// The oracle's output cut into lines, without their line ends.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// What a Python call raises for each entry of `inputs`: the call is a Python
// expression over `args` (one entry), e.g. "shutil.copyfile(*args)", run
// after `imports` ("shutil"). Each result is [exception type name, str()], or
// ["", ""] when the call returned.
inline nlohmann::json python_errors(const std::string& imports, const std::string& call,
                                    const nlohmann::json& inputs) {
  const std::string script = "import json, sys, " + imports + R"(
out = []
for args in json.load(open(sys.argv[1])):
    try:
        )" + call + R"(
        out.append(['', ''])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
)";
  return nlohmann::json::parse(run_python_oracle(script, inputs.dump()));
}

// Checks that `call` raised the OSError Python raised, given its row of
// python_errors: the same text, and FileNotFoundError exactly when Python's was.
template <class Call>
void expect_python_os_error(const nlohmann::json& expected, Call&& call) {
  ASSERT_NE(expected[0], "") << "Python raised nothing";
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const common::OSError& error) {
    EXPECT_EQ(std::string(error.kind()) == "FileNotFoundError", expected[0] == "FileNotFoundError");
    EXPECT_EQ(std::string(error.what()), expected[1].get<std::string>());
  }
}

}  // namespace velmora::testing
