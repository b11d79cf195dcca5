#pragma once

#include <functional>

#include "src/runner_kit/runner.h"

namespace velmora::runner_kit {

// A runner's console program: reads the process's command line (the program
// name from its first argument, `runner.name` without one) and runs
// run_runner inside run_console_program, a serve session with a quick end.
// Returns the process exit status.
int run_program(int argc, char** argv, const Runner& runner);

// Runs a hosted console program's `program` and returns the process exit
// status, ending the embedded interpreter (if the job started one) after every
// Python object is gone. Turns what `program` lets pass into what a Python
// program would show: help and usage errors (their text, 0 or 2), an unhandled
// error ("Kind: message" on standard error, 1), KeyboardInterrupt (130, or the
// Windows Ctrl+C status) and SystemExit (its status; SIGTERM during a job is
// one, with 143). A signal still pending when `program` returns counts too.
//
// `quick_end` (a serve session): when `program` returns 0 the process ends at
// once through exit_without_teardown instead of returning.
int run_console_program(const std::function<int()>& program, bool quick_end = false);

}  // namespace velmora::runner_kit
