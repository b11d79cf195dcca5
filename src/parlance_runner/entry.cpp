/*
 * Binds the IndexTTS1 pipeline into the runner frame. A one-off job calls run_synthesis with no
 * kept runtime. A serve session goes through a KeptRuntime that is given three rules: the toolkit
 * folder check, the key test in matches, and run_served_job. run_served_job hands the kept runtime
 * on by reference, so a model loaded during a job stays with the session.
 */
#include "src/parlance_runner/entry.h"

#include <memory>
#include <utility>

#include "src/parlance_runner/pipeline.h"
#include "src/parlance_runner/runtime.h"
#include "src/runner_kit/kept_runtime.h"
#include "src/runner_kit/report_parts.h"
#include "src/runner_kit/request_values.h"

namespace velmora::parlance_runner {
namespace {

// The job's own reuse rule: the key and params.cuda_kernel.
bool matches(const IndexTTS1Runtime& runtime, const runner_kit::SynthesisRequest& key) {
  // A missing cuda_kernel counts as false. It is read with the same expression the pipeline uses,
  // so the key tested here agrees with the one a job loads with.
  const bool cuda_kernel =
      common::truth_value(runner_kit::param(key.params, "cuda_kernel", common::Json(false)));
  return runtime.matches(key.repo_dir, key.model_dir, key.fp16, cuda_kernel);
}

void run_one_job(const common::Json& request, double started, const std::string& request_file) {
  // No runtime is passed and the returned one is dropped, so each one-off job loads its own model.
  run_synthesis(request, started, nullptr, {}, runner_kit::wall_clock_now, request_file);
}

void run_served_job(const common::Json& request, double started,
                    std::shared_ptr<IndexTTS1Runtime>& runtime,
                    const runner_kit::ProgressCallback& progress, const runner_kit::ChunkCallback&,
                    const std::optional<std::string>& request_file) {
  // The chunk callback is not passed on. The runtime goes by reference, so a model loaded before a
  // cancel is still held by the caller.
  run_synthesis_keeping_model(request, started, runtime, progress, runner_kit::wall_clock_now,
                              request_file);
}

std::unique_ptr<runner_kit::ServeJobs> serve_jobs() {
  return std::make_unique<runner_kit::KeptRuntime<IndexTTS1Runtime>>(
      runner_kit::RuntimeRules<IndexTTS1Runtime>{&check_toolkit_folder, &matches, &run_served_job});
}

}  // namespace

const runner_kit::Runner RUNNER{
    .name = "parlance_runner",
    .description = "Run IndexTTS1 synthesis.",
    .failure_prefix = "IndexTTS1 runner failed: ",
    .traceback = true,
    .read_keys = runner_kit::synthesis_request_keys(),
    .job = &run_one_job,
    .serve_jobs = &serve_jobs,
};

}  // namespace velmora::parlance_runner
