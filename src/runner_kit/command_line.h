#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/command_line.h"
#include "src/runner_kit/runner.h"

namespace velmora::runner_kit {

// The command line of `runner` as `prog` shows it: the one option
// --request PATH, and the runner's description in the help.
common::ParserSettings parser_settings(const Runner& runner, std::string prog);

// The arguments a runner works from: `argv` when given and not empty (a
// Python caller's list), else `process_arguments` (the process's own, after
// the program name).
const std::vector<std::string>& effective_arguments(
    const std::optional<std::vector<std::string>>& argv,
    const std::vector<std::string>& process_arguments);

// Whether `arguments` ask for a serve session: exactly "--serve". Anything
// else goes to the one-job parser unchanged.
bool serve_requested(const std::vector<std::string>& arguments);

// The request document at `path` (its text form) as `runner` reads it:
// common::load_request_document, whose errors are Python's, and, unless the
// runner takes any JSON value, ValueError "Request JSON must be an object"
// for another one.
common::Json load_runner_request(const Runner& runner, const std::string& path);

// One job's request as the command line names it: the document, and the
// path text it was read from (which no output of the job may replace).
struct JobRequest {
  common::Json request;
  std::string path;
};

// Parses the one-job command line `arguments` (help and usage errors throw
// common::CommandLineExit), reads the request it names as
// load_runner_request does and refuses a lone surrogate text under one of
// the runner's read keys.
JobRequest read_job_request(const std::vector<std::string>& arguments, const std::string& prog,
                            const Runner& runner);

// A console program's command line, program name first, as its runner reads
// it: the name argparse would show (the last part of the first argument, or
// `fallback_name` when there is none) and the arguments after it.
struct ProgramArguments {
  std::string prog;
  std::vector<std::string> arguments;
};
ProgramArguments split_program_arguments(std::vector<std::string> command_line,
                                         std::string_view fallback_name);

}  // namespace velmora::runner_kit
