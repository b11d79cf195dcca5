#include "src/parlance_runner/entry.h"

#include <memory>
#include <utility>

#include "src/common/files.h"
#include "src/common/request_document.h"
#include "src/model_host/python_host.h"
#include "src/parlance_runner/pipeline.h"
#include "src/runner_kit/request_values.h"
#include "src/runner_kit/serve_session.h"

namespace velmora::parlance_runner {
namespace {

constexpr const char* FAILURE_PREFIX = "IndexTTS1 runner failed: ";
// What the job reads: a lone surrogate text there is refused before any work.
const std::vector<const char*> READ_KEYS = runner_kit::synthesis_request_keys();

// Whether a kept runtime can serve `request` by the job's own reuse rule; a
// request that cannot give its key fails before any load and keeps it.
bool keeps_runtime(const IndexTTS1Runtime& runtime, const common::Json& request) {
  const auto key = runner_kit::read_runtime_key(request);
  if (!key) return true;
  const bool cuda_kernel =
      common::truth_value(runner_kit::param(key->params, "cuda_kernel", common::Json(false)));
  return runtime.matches(key->repo_dir, key->model_dir, key->fp16, cuda_kernel);
}

// Jobs from standard input with the loaded model kept between them; a job
// with another runtime key releases the old model before the new one loads.
// A job that loads a model and then fails drops it; since a model may live in
// reference cycles that only a full collection frees, it is released the
// same way once the failure is answered. A cancelled job keeps the model it
// loaded: the next job with its key reuses it. A failed job's traceback goes to
// standard error, as in the one-job program.
int serve(const runner_kit::Console& console) {
  std::shared_ptr<IndexTTS1Runtime> runtime;
  bool dropped_model = false;
  const runner_kit::ServeSettings settings{
      FAILURE_PREFIX, true,
      [](const std::string& path) {
        return common::load_request_json(common::path_from_text(path));
      },
      [&] {
        if (std::exchange(dropped_model, false)) model_host::release_unused_memory();
      }};
  return runner_kit::serve(
      settings, console,
      [&](const common::Json& request, double started, const runner_kit::ProgressCallback& progress,
          const std::optional<std::string>& request_file) {
        common::check_readable_members(request, READ_KEYS);
        const bool keeps = runtime != nullptr && keeps_runtime(*runtime, request);
        // A job that cannot run here fails before the kept model goes.
        const auto key = runner_kit::read_runtime_key(request);
        if (key && !keeps) check_toolkit_folder(key->repo_dir);
        if (runtime != nullptr && !keeps) {
          runtime.reset();
          model_host::release_unused_memory();
        }
        const std::shared_ptr<IndexTTS1Runtime> kept = runtime;
        try {
          run_synthesis_keeping_model(request, started, runtime, progress,
                                      runner_kit::wall_clock_now, request_file);
        } catch (const model_host::JobCancelled&) {
          throw;
        } catch (...) {
          runtime = kept;
          dropped_model = !keeps && key.has_value();
          throw;
        }
        return runner_kit::request_path(request, "report_path");
      });
}

}  // namespace

common::ParserSettings parser_settings(std::string prog) {
  return common::ParserSettings{std::move(prog), "Run IndexTTS1 synthesis."};
}

int main(const std::optional<std::vector<std::string>>& argv,
         const std::vector<std::string>& process_arguments, const runner_kit::Console& console,
         const std::string& prog) {
  if (runner_kit::serve_requested(argv, process_arguments)) return serve(console);
  const runner_kit::EntrySettings settings{parser_settings(prog), FAILURE_PREFIX, true, READ_KEYS};
  return runner_kit::run_guarded_main(
      argv, process_arguments, console, settings,
      [](const common::Json& request, double started, const std::string& request_file) {
        run_synthesis(request, started, nullptr, {}, runner_kit::wall_clock_now, request_file);
      });
}

}  // namespace velmora::parlance_runner
