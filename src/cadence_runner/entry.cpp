/*
 * Registers the CosyVoice3 pipeline with the runner frame. A one-off job calls run_synthesis with
 * no runtime or callbacks, so it always loads the model and discards it afterwards. A serve
 * session instead hands KeptRuntime the toolkit-folder check, the key comparison and the in-place
 * synthesis function, so one runtime persists across jobs.
 */
#include "src/cadence_runner/entry.h"

#include <memory>

#include "src/cadence_runner/pipeline.h"
#include "src/cadence_runner/runtime.h"
#include "src/runner_kit/kept_runtime.h"
#include "src/runner_kit/request_values.h"

namespace velmora::cadence_runner {
namespace {

// A kept runtime is reused only when repo_dir, model_dir and fp16 all equal the next request's
// values.
bool matches(const CosyVoice3Runtime& runtime, const runner_kit::SynthesisRequest& key) {
  return runtime.matches(key.repo_dir, key.model_dir, key.fp16);
}

void run_one_job(const common::Json& request, double started, const std::string& request_file) {
  run_synthesis(request, started, nullptr, {}, {}, request_file);
}

std::unique_ptr<runner_kit::ServeJobs> serve_jobs() {
  return std::make_unique<runner_kit::KeptRuntime<CosyVoice3Runtime>>(
      runner_kit::RuntimeRules<CosyVoice3Runtime>{&check_toolkit_folder, &matches,
                                                   &run_synthesis_keeping_model});
}

}  // namespace

const runner_kit::Runner RUNNER{
    .name = "cadence_runner",
    .description = "Run CosyVoice3 synthesis.",
    .failure_prefix = "CosyVoice3 runner failed: ",
    .traceback = false,
    .read_keys = runner_kit::synthesis_request_keys(COSYVOICE3_OPTIONAL_KEYS),
    .job = &run_one_job,
    .serve_jobs = &serve_jobs,
};

}  // namespace velmora::cadence_runner
