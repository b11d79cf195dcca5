/*
 * Sets up the CosyVoice3 runner's command-line entry: builds the parser settings and error prefix,
 * then lets run_guarded_main parse the arguments and hand each request to run_synthesis.
 */
#include "src/velmora_api/runners/cadence_runner/entry.h"

#include "src/velmora_api/runners/cadence_runner/command_line.h"
#include "src/velmora_api/runners/cadence_runner/pipeline.h"

namespace velmora::cadence_runner {

int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog) {
  const runner_kit::EntrySettings settings{parser_settings(prog),
                                           "CosyVoice3 runner failed: ", false};
  // Calls run_synthesis with its default runtime and progress callback and drops the runtime it
  // returns, so each run through this entry loads the model anew.
  return runner_kit::run_guarded_main(
      argv, process_arguments, console, settings,
      [](const common::Json& request, double started) { run_synthesis(request, started); });
}

}  // namespace velmora::cadence_runner
