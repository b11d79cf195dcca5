#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/runner_kit/entry.h"

namespace velmora::cadence_runner {

// Runs one job from the command line: parses `argv` (when absent or empty, the
// process's `process_arguments` after the program name), reads the request,
// notes the start time and calls run_synthesis without runtime or callback.
// Returns 0 on success; an ordinary error of the job is printed as
// "CosyVoice3 runner failed: <message>" on `console.err` and gives 1.
// Command-line errors and help throw common::CommandLineExit; errors reading
// the request, interrupts and exit requests are not guarded and propagate.
// The single argument "--serve" runs a serve session on standard input and
// output instead (runner_kit::serve), keeping the loaded model between jobs.
int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog = "cadence_runner");

}  // namespace velmora::cadence_runner
