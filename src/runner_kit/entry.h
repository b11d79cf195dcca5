#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_value.h"
#include "src/runner_kit/runner.h"

namespace velmora::runner_kit {

// Runs `runner` from its command line `arguments` (without the program name,
// which is `prog`): the single argument "--serve" runs a serve session on
// standard input and output (serve_runner), anything else one job
// (run_guarded_main).
int run_runner(const std::vector<std::string>& arguments, const std::string& prog,
               const Console& console, const Runner& runner);

// Runs one job from the command line: parses `arguments`, reads the request
// (runner_kit::load_runner_request), refuses a lone surrogate under one of the runner's
// read keys, notes the start time and calls the runner's job. Returns 0 on
// success; an ordinary error of the job is written to `console.err` as one
// line, failure prefix and message, followed by its traceback when the runner
// asks for it, and gives 1. An UnguardedFailure of the job passes as the error
// it carries. Command-line errors and help throw common::CommandLineExit;
// errors reading the request, interrupts and exit requests are not guarded
// and propagate.
int run_guarded_main(const std::vector<std::string>& arguments, const std::string& prog,
                     const Console& console, const Runner& runner);

// Runs a serve session (runner_kit::serve) with the runner's serve jobs,
// which keep their model between jobs; a request file is read as --request
// is. When the runner asks for it, a Ctrl+C or SIGTERM that ends the session
// writes "KeyboardInterrupt" or the exit's message to `console.err` and gives
// its status; otherwise it propagates.
int serve_runner(const Runner& runner, const Console& console);

// The failure line of a job that raised `error`, without its line break:
// `prefix`, then the message with its line breaks escaped. The one-job program
// prints it and a served job's failed event carries it, so both read alike.
std::string failure_line(std::string_view prefix, const std::exception& error);

// The traceback of a failed job: Python's own text (with the toolkit's
// frames) when the error came from Python, otherwise the header, the job's
// frame and "Kind: message" as Python would print them for our own errors.
std::string traceback_text(const std::exception& error);

}  // namespace velmora::runner_kit
