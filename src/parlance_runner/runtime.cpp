#include "src/parlance_runner/runtime.h"

#include "src/common/path_flavour.h"
#include "src/parlance_runner/runtime_environment.h"
#include "src/runner_kit/toolkit_folder.h"

namespace velmora::parlance_runner {

using model_host::Object;

namespace {

runner_kit::ToolkitFolder& toolkit_folder() {
  static runner_kit::ToolkitFolder folder("IndexTTS1", "indextts", common::PathFlavour::windows);
  return folder;
}

}  // namespace

void check_toolkit_folder(std::string_view repo_dir) { toolkit_folder().check(repo_dir); }

IndexTTS1Runtime::IndexTTS1Runtime(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                                   bool cuda_kernel, runner_kit::StageTimer* timer)
    : repo_dir_(common::normalize_path(repo_dir)),
      model_dir_(common::normalize_path(model_dir)),
      fp16_(fp16),
      cuda_kernel_(cuda_kernel) {
  toolkit_folder().check(repo_dir_);
  toolkit_folder().record(repo_dir_);
  const Object index_tts = load_index_tts1_class(repo_dir_);
  if (timer != nullptr) timer->mark("import_runtime");
  tts_ =
      index_tts.call({}, {{"model_dir", Object::text(model_dir_)},
                          {"cfg_path", Object::text(common::join_path(model_dir_, "config.yaml"))},
                          {"use_fp16", Object::boolean(fp16_)},
                          {"use_cuda_kernel", Object::boolean(cuda_kernel_)}});
  if (timer != nullptr) timer->mark("model_load");
}

bool IndexTTS1Runtime::matches(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                               bool cuda_kernel) const {
  constexpr auto windows = common::PathFlavour::windows;
  return common::paths_equal(repo_dir, repo_dir_, windows) &&
         common::paths_equal(model_dir, model_dir_, windows) && fp16 == fp16_ &&
         cuda_kernel == cuda_kernel_;
}

}  // namespace velmora::parlance_runner
