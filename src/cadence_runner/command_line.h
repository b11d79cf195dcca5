#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/common/command_line.h"
#include "src/common/json_value.h"

namespace velmora::cadence_runner {

// The runner's command line: one required option, --request PATH.
common::ParserSettings parser_settings(std::string prog = "cadence_runner");

// Parses `argv` (without the program name). Throws common::CommandLineExit for
// -h/--help (status 0) and usage errors (status 2).
common::RequestArguments parse_args(const std::vector<std::string>& argv,
                                    std::string prog = "cadence_runner");

// Reads and parses the request document at `path` (UTF-8, optional BOM); see
// common::load_request_json for the errors.
common::Json load_json(const std::filesystem::path& path);

}  // namespace velmora::cadence_runner
