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

// A path as the caller gave it (a str or path object) with its text in the
// platform's normal form.
struct GivenPath {
  model_host::Object value;
  std::string text;
};

// A loaded IndexTTS1 model together with the key it was loaded for
// (repo_dir, model_dir, fp16, cuda_kernel). A worker keeps it between jobs so
// that a job with the same key skips the import and the model load; the
// runner never releases it.
class IndexTTS1Runtime {
 public:
  // Fails first when the toolkit came from another folder
  // (check_toolkit_folder). Keeps the four key values as given, gets the
  // toolkit class with load_index_tts1_class(str(repo_dir)) (marking
  // "import_runtime" on `timer`), then builds the model with model_dir = str(model_dir),
  // cfg_path = model_dir/config.yaml, and use_fp16 and use_cuda_kernel the
  // flag values as given (marking "model_load"). Python errors propagate.
  IndexTTS1Runtime(GivenPath repo_dir, GivenPath model_dir, model_host::Object fp16,
                   model_host::Object cuda_kernel, runner_kit::StageTimer* timer = nullptr);

  // A job's runtime: the paths as pathlib.Path values of their normal texts,
  // the flags as booleans.
  IndexTTS1Runtime(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                   bool cuda_kernel, runner_kit::StageTimer* timer = nullptr);

  // True when the key equals this runtime's, compared in order and stopping
  // at the first difference. Paths compare as the platform's paths: repeated
  // separators, "." parts and a trailing separator do not count; on Windows
  // either slash separates and letter case is ignored. Flags
  // compare as Python's == compares the kept value with the given one.
  bool matches(std::string_view repo_dir, std::string_view model_dir,
               const model_host::Object& fp16, const model_host::Object& cuda_kernel) const;
  bool matches(std::string_view repo_dir, std::string_view model_dir, bool fp16,
               bool cuda_kernel) const;

  const model_host::Object& repo_dir() const noexcept { return repo_dir_.value; }
  const model_host::Object& model_dir() const noexcept { return model_dir_.value; }
  const model_host::Object& fp16() const noexcept { return fp16_; }
  const model_host::Object& cuda_kernel() const noexcept { return cuda_kernel_; }
  const model_host::Object& tts() const noexcept { return tts_; }

 private:
  GivenPath repo_dir_;
  GivenPath model_dir_;
  model_host::Object fp16_;
  model_host::Object cuda_kernel_;
  model_host::Object tts_;
};

}  // namespace velmora::parlance_runner
