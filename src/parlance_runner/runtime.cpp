/*
 * Holds one loaded IndexTTS1 model together with the key it was loaded for. Construction checks
 * and records the toolkit folder, imports the IndexTTS class, then builds the model, marking both
 * stages on the optional timer. matches compares a job's key with the kept one. One process-wide
 * ToolkitFolder backs both check_toolkit_folder and every constructor.
 */
#include "src/parlance_runner/runtime.h"

#include <utility>

#include "src/common/path_flavour.h"
#include "src/model_host/python_host.h"
#include "src/parlance_runner/runtime_environment.h"
#include "src/runner_kit/toolkit_folder.h"

namespace velmora::parlance_runner {
namespace {

using model_host::Object;

// pathlib.Path(text): what a job reads a path key as.
GivenPath path_value(std::string_view text) {
  // The normal text is kept beside the Path, and matches compares against that text rather than
  // the caller's spelling.
  const std::string normal = common::normalize_path(text);
  return {model_host::import_attribute("pathlib", "Path").call({Object::text(normal)}), normal};
}

runner_kit::ToolkitFolder& toolkit_folder() {
  // This is a function-local static, so there is one folder record per process, created on first
  // use.
  static runner_kit::ToolkitFolder folder("IndexTTS1", "indextts", common::native_flavour);
  return folder;
}

}  // namespace

void check_toolkit_folder(std::string_view repo_dir) { toolkit_folder().check(repo_dir); }

IndexTTS1Runtime::IndexTTS1Runtime(GivenPath repo_dir, GivenPath model_dir, Object fp16,
                                   Object cuda_kernel, runner_kit::StageTimer* timer)
    : repo_dir_(std::move(repo_dir)),
      model_dir_(std::move(model_dir)),
      fp16_(std::move(fp16)),
      cuda_kernel_(std::move(cuda_kernel)) {
  // The check comes before the record, so a runtime for a different folder throws before its path
  // is recorded or imported.
  toolkit_folder().check(repo_dir_.text);
  toolkit_folder().record(repo_dir_.text);
  const Object index_tts = load_index_tts1_class(repo_dir_.value.str());
  // This mark falls between the import and the model build, so the two stages are timed apart.
  if (timer != nullptr) timer->mark("import_runtime");
  // cfg_path is always config.yaml inside model_dir. The flags go in as the kept Python objects,
  // so matches later compares exactly the values the model was built with.
  tts_ = index_tts.call(
      {}, {{"model_dir", Object::text(model_dir_.value.str())},
           {"cfg_path", Object::text(common::join_path(model_dir_.text, "config.yaml"))},
           {"use_fp16", fp16_},
           {"use_cuda_kernel", cuda_kernel_}});
  if (timer != nullptr) timer->mark("model_load");
}

IndexTTS1Runtime::IndexTTS1Runtime(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                                   bool cuda_kernel, runner_kit::StageTimer* timer)
    : IndexTTS1Runtime(path_value(repo_dir), path_value(model_dir), Object::boolean(fp16),
                       Object::boolean(cuda_kernel), timer) {}

bool IndexTTS1Runtime::matches(std::string_view repo_dir, std::string_view model_dir,
                               const Object& fp16, const Object& cuda_kernel) const {
  // Equal as the platform's paths: on POSIX "/models/X" and "/models/x" are
  // two folders, on Windows one.
  return common::paths_equal(repo_dir, repo_dir_.text) &&
         common::paths_equal(model_dir, model_dir_.text) && fp16_.equals(fp16) &&
         cuda_kernel_.equals(cuda_kernel);
}

bool IndexTTS1Runtime::matches(std::string_view repo_dir, std::string_view model_dir, bool fp16,
                               bool cuda_kernel) const {
  // The C++ flags are wrapped as Python booleans and compared with ==. For example, a kept True
  // matches true.
  return matches(repo_dir, model_dir, Object::boolean(fp16), Object::boolean(cuda_kernel));
}

}  // namespace velmora::parlance_runner
