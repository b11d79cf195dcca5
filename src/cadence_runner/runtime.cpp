/*
 * Loads the CosyVoice3 toolkit and model into the embedded Python interpreter and keeps the key
 * they were loaded for. One process-wide ToolkitFolder is checked and then recorded by each
 * construction, so a runtime from a different repo folder fails once the toolkit has been imported
 * from another folder. check_toolkit_folder exposes that same check without building anything.
 */
#include "src/cadence_runner/runtime.h"

#include "src/common/path_flavour.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/toolkit_folder.h"

namespace velmora::cadence_runner {

using model_host::Object;

namespace {

// A function-local static: created on first call and shared by check_toolkit_folder and every
// constructor.
runner_kit::ToolkitFolder& toolkit_folder() {
  static runner_kit::ToolkitFolder folder("CosyVoice3", "cosyvoice", common::native_flavour);
  return folder;
}

}  // namespace

void check_toolkit_folder(std::string_view repo_dir) { toolkit_folder().check(repo_dir); }

CosyVoice3Runtime::CosyVoice3Runtime(std::string_view repo_dir, std::string_view model_dir,
                                     bool fp16, runner_kit::StageTimer* timer)
    : repo_dir_(common::normalize_path(repo_dir)),
      model_dir_(common::normalize_path(model_dir)),
      fp16_(fp16) {
  // The sys.path edits and imports below need a running interpreter.
  model_host::ensure_interpreter();
  // Check comes before record, so a mismatching folder throws before it is recorded or added to
  // sys.path.
  toolkit_folder().check(repo_dir_);
  toolkit_folder().record(repo_dir_);
  // The toolkit imports its vendored Matcha-TTS as a top-level package.
  model_host::sys_path_insert_front(repo_dir_);
  model_host::sys_path_append(
      common::join_path(common::join_path(repo_dir_, "third_party"), "Matcha-TTS"));
  Object torch = model_host::import_module("torch");
  Object torchaudio = model_host::import_module("torchaudio");
  const Object auto_model = model_host::import_attribute("cosyvoice.cli.cosyvoice", "AutoModel");
  // Marked before the model load, so import time and load time are timed separately.
  if (timer != nullptr) timer->mark("import_runtime");
  torch_ = std::move(torch);
  torchaudio_ = std::move(torchaudio);
  // The normalised model_dir is passed, the same text that matches() later compares against.
  cosyvoice_ = auto_model.call(
      {}, {{"model_dir", Object::text(model_dir_)}, {"fp16", Object::boolean(fp16_)}});
  if (timer != nullptr) timer->mark("model_load");
}

bool CosyVoice3Runtime::matches(std::string_view repo_dir, std::string_view model_dir,
                                bool fp16) const {
  // The stored sides were normalised at construction, and the caller's text is compared to them as
  // path values.
  return common::paths_equal(repo_dir, repo_dir_) && common::paths_equal(model_dir, model_dir_) &&
         fp16 == fp16_;
}

}  // namespace velmora::cadence_runner
