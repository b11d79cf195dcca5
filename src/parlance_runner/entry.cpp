#include "src/parlance_runner/entry.h"

#include "src/parlance_runner/pipeline.h"

namespace velmora::parlance_runner {

common::ParserSettings parser_settings(std::string prog) {
  return common::ParserSettings{std::move(prog), "Run IndexTTS1 synthesis."};
}

int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog) {
  const runner_kit::EntrySettings settings{parser_settings(prog),
                                           "IndexTTS1 runner failed: ", true};
  return runner_kit::run_guarded_main(
      argv, process_arguments, console, settings,
      [](const common::Json& request, double started) { run_synthesis(request, started); });
}

}  // namespace velmora::parlance_runner
