#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/common/command_line.h"
#include "src/runner_kit/entry.h"

namespace velmora::parlance_runner {

// The runner's command line: one required option, --request PATH.
common::ParserSettings parser_settings(std::string prog = "parlance_runner");

// Runs one job from the command line, as the CosyVoice3 runner does, but a
// failure is written as "IndexTTS1 runner failed: <message>" followed by the
// failure's traceback, and gives 1. The single argument "--serve" runs a
// serve session instead (runner_kit::serve), keeping the loaded model.
int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog = "parlance_runner");

}  // namespace velmora::parlance_runner
