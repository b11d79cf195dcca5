#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace velmora::testing {

// Runs `script` with /usr/bin/python3 (the oracle for every borrowed Python
// semantic), feeding it `input` as a file named by sys.argv[1], and returns
// what it printed on standard output. One interpreter start per call: tests
// batch thousands of cases into one input.
inline std::string run_python_oracle(const std::string& script, const std::string& input) {
  TempDir dir;
  const auto script_path = dir.write("oracle.py", script);
  const auto input_path = dir.write("input", input);
  const std::string command =
      std::string(VELMORA_PYTHON) + " '" + script_path.string() + "' '" + input_path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string output;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, got);
  if (pclose(pipe.release()) != 0) throw std::runtime_error("oracle failed: " + command);
  return output;
}

}  // namespace velmora::testing
