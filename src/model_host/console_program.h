#pragma once

#include <functional>

#include "src/platform/console.h"

namespace velmora::model_host {

// The exit status of a console program whose job was ended by Ctrl+C.
inline constexpr int INTERRUPTED_EXIT_STATUS = platform::INTERRUPTED_EXIT_STATUS;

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

}  // namespace velmora::model_host
