#pragma once

#include <string>
#include <string_view>

#include "src/model_host/object.h"
#include "src/runner_kit/stage_timer.h"

namespace velmora::parlance_runner {

// Throws when this process has imported the IndexTTS1 toolkit from another
// folder than `repo_dir` (compared as the runtime key compares it): a runtime
// for `repo_dir` would run that folder's code (see runner_kit::ToolkitFolder).
void check_toolkit_folder(std::string_view repo_dir);

// A loaded IndexTTS1 model together with the key it was loaded for
// (repo_dir, model_dir, fp16, cuda_kernel). A worker keeps it between jobs so
// that a job with the same key skips the import and the model load; the
// runner never releases it.
class IndexTTS1Runtime {
 public:
  // Fails first when the toolkit came from another folder (check_toolkit_folder).
  // Gets the toolkit class with load_index_tts1_class(repo_dir) (marking
  // "import_runtime" on `timer`), then builds the model with model_dir,
  // cfg_path = model_dir/config.yaml, use_fp16 and use_cuda_kernel (marking
  // "model_load"). Paths are kept in their normal text form. Python errors
  // propagate.
  IndexTTS1Runtime(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                   bool cuda_kernel, runner_kit::StageTimer* timer = nullptr);

  // True when the key equals this runtime's, compared in order and stopping
  // at the first difference. Paths compare as Windows paths on every
  // platform: either slash separates, repeated separators, "." parts and a
  // trailing separator do not count, and letter case is ignored.
  bool matches(std::string_view repo_dir, std::string_view model_dir, bool fp16,
               bool cuda_kernel) const;

  const std::string& repo_dir() const noexcept { return repo_dir_; }
  const std::string& model_dir() const noexcept { return model_dir_; }
  bool fp16() const noexcept { return fp16_; }
  bool cuda_kernel() const noexcept { return cuda_kernel_; }
  const model_host::Object& tts() const noexcept { return tts_; }

 private:
  std::string repo_dir_;
  std::string model_dir_;
  bool fp16_;
  bool cuda_kernel_;
  model_host::Object tts_;
};

}  // namespace velmora::parlance_runner
