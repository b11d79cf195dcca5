#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/common/json_value.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/progress.h"
#include "src/runner_kit/request_values.h"
#include "src/runner_kit/runner.h"

namespace velmora::runner_kit {

// What a synthesis runner tells KeptRuntime about its runtime.
template <class Runtime>
struct RuntimeRules {
  // Fails when the toolkit at `repo_dir` cannot run in this process.
  void (*check_toolkit_folder)(std::string_view repo_dir);
  // Whether `runtime` serves a job of runtime key `key`.
  bool (*matches)(const Runtime& runtime, const SynthesisRequest& key);
  // The runner's job: reuses `runtime` when it matches, else loads a new
  // one and puts it in `runtime` as soon as the load is done, so that a job
  // stopped after the load (a cancel) leaves the model with the caller.
  std::function<void(const common::Json& request, double started,
                     std::shared_ptr<Runtime>& runtime, const ProgressCallback& progress,
                     const ChunkCallback& chunk, const std::optional<std::string>& request_file)>
      run;
};

// The serve jobs of a synthesis runner, with the loaded model kept between
// them. A job whose runtime key differs from the loaded model's releases that
// model before the job loads the new one, so two models never coexist; a job
// that cannot run here (its toolkit folder) fails before the kept model goes.
// A job that loads a model and then fails drops it; since a model may live in
// reference cycles that only a full collection frees, it is released the same
// way once the failure is answered. A cancelled job keeps the model it
// loaded: the next job with its key reuses it.
template <class Runtime>
class KeptRuntime final : public ServeJobs {
 public:
  explicit KeptRuntime(RuntimeRules<Runtime> rules) : rules_(std::move(rules)) {}

  std::string run(const common::Json& request, double started, const ProgressCallback& progress,
                  const ChunkCallback& chunk,
                  const std::optional<std::string>& request_file) override {
    const std::optional<SynthesisRequest> key = read_runtime_key(request);
    const bool reusable = runtime_ != nullptr && key && rules_.matches(*runtime_, *key);
    if (key && !reusable) rules_.check_toolkit_folder(key->repo_dir);
    if (runtime_ != nullptr && key && !reusable) {
      runtime_.reset();
      model_host::release_unused_memory();
    }
    const std::shared_ptr<Runtime> kept = runtime_;
    try {
      rules_.run(request, started, runtime_, progress, chunk, request_file);
    } catch (const model_host::JobCancelled&) {
      throw;
    } catch (...) {
      runtime_ = kept;
      dropped_model_ = key && !reusable;
      throw;
    }
    return request_path(request, "report_path");
  }

  void after_failure() override {
    if (std::exchange(dropped_model_, false)) model_host::release_unused_memory();
  }

 private:
  RuntimeRules<Runtime> rules_;
  std::shared_ptr<Runtime> runtime_;
  bool dropped_model_ = false;
};

}  // namespace velmora::runner_kit
