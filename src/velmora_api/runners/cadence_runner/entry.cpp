#include "src/velmora_api/runners/cadence_runner/entry.h"

#include <filesystem>

#include "src/common/files.h"
#include "src/model_host/python_errors.h"
#include "src/velmora_api/runners/cadence_runner/command_line.h"
#include "src/velmora_api/runners/cadence_runner/pipeline.h"

namespace velmora::cadence_runner {

int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const Console& console,
         const std::string& prog) {
  const bool given = argv.has_value() && !argv->empty();
  const common::RequestArguments arguments = parse_args(given ? *argv : process_arguments, prog);
  const std::string& request_path = arguments.request;
  const common::Json request = load_json(common::path_from_text(request_path));
  const double started = wall_clock_now();
  try {
    run_synthesis(request, started);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    console.err("CosyVoice3 runner failed: " + std::string(error.what()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace velmora::cadence_runner
