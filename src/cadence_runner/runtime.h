#pragma once

#include <string>
#include <string_view>

#include "src/model_host/object.h"
#include "src/runner_kit/stage_timer.h"

namespace velmora::cadence_runner {

// A loaded CosyVoice3 model together with the key it was loaded for
// (repo_dir, model_dir, fp16) and the tensor and audio libraries it came
// with. A worker keeps it between jobs so that a job with the same key skips
// the imports and the model load.
// Throws when this process has imported the CosyVoice3 toolkit from another
// folder than `repo_dir`: a runtime for `repo_dir` would run that folder's
// code (see runner_kit::ToolkitFolder).
void check_toolkit_folder(std::string_view repo_dir);

class CosyVoice3Runtime {
 public:
  // Fails first when the toolkit came from another folder (check_toolkit_folder).
  // Puts `repo_dir` at the front of sys.path and its third_party/Matcha-TTS at
  // the end, imports torch, torchaudio and the toolkit's AutoModel (marking
  // "import_runtime" on `timer`), then loads the model (marking "model_load").
  // Paths are kept in their normal text form. Python errors propagate.
  CosyVoice3Runtime(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                    runner_kit::StageTimer* timer = nullptr);

  // True when the key equals this runtime's: paths compared as platform path
  // values (separators, "." parts, trailing separators and, on Windows, letter
  // case do not matter), then fp16.
  bool matches(std::string_view repo_dir, std::string_view model_dir, bool fp16) const;

  const std::string& repo_dir() const noexcept { return repo_dir_; }
  const std::string& model_dir() const noexcept { return model_dir_; }
  bool fp16() const noexcept { return fp16_; }
  const model_host::Object& torch() const noexcept { return torch_; }
  const model_host::Object& torchaudio() const noexcept { return torchaudio_; }
  const model_host::Object& cosyvoice() const noexcept { return cosyvoice_; }

 private:
  std::string repo_dir_;
  std::string model_dir_;
  bool fp16_;
  model_host::Object torch_;
  model_host::Object torchaudio_;
  model_host::Object cosyvoice_;
};

}  // namespace velmora::cadence_runner
