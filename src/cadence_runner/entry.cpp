#include "src/cadence_runner/entry.h"

#include <memory>
#include <utility>

#include "src/common/files.h"
#include "src/common/request_document.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/request_values.h"
#include "src/runner_kit/serve_session.h"
#include "src/cadence_runner/command_line.h"
#include "src/cadence_runner/pipeline.h"

namespace velmora::cadence_runner {
namespace {

constexpr const char* FAILURE_PREFIX = "CosyVoice3 runner failed: ";
// What the job reads: a lone surrogate text there is refused before any work.
const std::vector<const char*> READ_KEYS =
    runner_kit::synthesis_request_keys(COSYVOICE3_OPTIONAL_KEYS);

// Jobs from standard input with the loaded model kept between them. A job
// whose runtime key differs from the loaded model's releases that model
// before run_synthesis loads the new one, so two models never coexist. A job
// that loads a model and then fails drops it; since a model may live in
// reference cycles that only a full collection frees, it is released the
// same way once the failure is answered. A cancelled job keeps the model it
// loaded: the next job with its key reuses it.
int serve(const runner_kit::Console& console) {
  std::shared_ptr<CosyVoice3Runtime> runtime;
  bool dropped_model = false;
  const runner_kit::ServeSettings settings{
      FAILURE_PREFIX, false,
      [](const std::string& path) { return load_json(common::path_from_text(path)); },
      [&] {
        if (std::exchange(dropped_model, false)) model_host::release_unused_memory();
      }};
  return runner_kit::serve(
      settings, console,
      [&](const common::Json& request, double started, const runner_kit::ProgressCallback& progress,
          const runner_kit::ChunkCallback& chunk, const std::optional<std::string>& request_file) {
        common::check_readable_members(request, READ_KEYS);
        const auto key = runner_kit::read_runtime_key(request);
        const bool reusable =
            runtime != nullptr && key && runtime->matches(key->repo_dir, key->model_dir, key->fp16);
        // A job that cannot run here fails before the kept model goes.
        if (key && !reusable) check_toolkit_folder(key->repo_dir);
        if (runtime != nullptr && key && !reusable) {
          runtime.reset();
          model_host::release_unused_memory();
        }
        const std::shared_ptr<CosyVoice3Runtime> kept = runtime;
        try {
          run_synthesis_keeping_model(request, started, runtime, progress, chunk, request_file);
        } catch (const model_host::JobCancelled&) {
          throw;
        } catch (...) {
          runtime = kept;
          dropped_model = key && !reusable;
          throw;
        }
        return runner_kit::request_path(request, "report_path");
      });
}

}  // namespace

int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog) {
  if (runner_kit::serve_requested(argv, process_arguments)) return serve(console);
  const runner_kit::EntrySettings settings{parser_settings(prog), FAILURE_PREFIX, false, READ_KEYS};
  return runner_kit::run_guarded_main(
      argv, process_arguments, console, settings,
      [](const common::Json& request, double started, const std::string& request_file) {
        run_synthesis(request, started, nullptr, {}, {}, request_file);
      });
}

}  // namespace velmora::cadence_runner
