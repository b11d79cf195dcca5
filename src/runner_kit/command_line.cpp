/*
 * Turns a runner's command line into the work it asks for. effective_arguments chooses between a
 * caller's list and the process's own, and serve_requested picks a serve session. read_job_request
 * parses the one-job form, loads the named request and checks its read keys.
 * split_program_arguments first separates the program name from the rest.
 */
#include "src/runner_kit/command_line.h"

#include <utility>

#include "src/common/files.h"
#include "src/common/request_document.h"
#include "src/runner_kit/serve.h"

namespace velmora::runner_kit {

common::ParserSettings parser_settings(const Runner& runner, std::string prog) {
  return common::ParserSettings{std::move(prog), runner.description};
}

const std::vector<std::string>& effective_arguments(
    const std::optional<std::vector<std::string>>& argv,
    const std::vector<std::string>& process_arguments) {
  // An empty argv counts as not given, so a caller passing an empty list still gets the process
  // arguments.
  const bool given = argv.has_value() && !argv->empty();
  return given ? *argv : process_arguments;
}

bool serve_requested(const std::vector<std::string>& arguments) {
  // Only a lone argument equal to SERVE_OPTION counts; with any other argument beside it, the list
  // goes to the one-job parser.
  return arguments.size() == 1 && arguments.front() == SERVE_OPTION;
}

common::Json load_runner_request(const Runner& runner, const std::string& path) {
  return common::load_request(path, runner.any_request_value);
}

JobRequest read_job_request(const std::vector<std::string>& arguments, const std::string& prog,
                            const Runner& runner) {
  common::RequestArguments parsed =
      common::parse_request_command_line(arguments, parser_settings(runner, prog));
  common::Json request = common::load_request(parsed.request, runner.any_request_value);
  common::check_readable_members(request, runner.read_keys);
  return JobRequest{std::move(request), std::move(parsed.request)};
}

ProgramArguments split_program_arguments(std::vector<std::string> command_line,
                                         std::string_view fallback_name) {
  // With no arguments at all there is no program name, so fallback_name stands in and no arguments
  // follow.
  if (command_line.empty()) return ProgramArguments{std::string(fallback_name), {}};
  std::string prog = common::program_name(command_line.front());
  command_line.erase(command_line.begin());
  return ProgramArguments{std::move(prog), std::move(command_line)};
}

}  // namespace velmora::runner_kit
