/*
 * Prepares the embedded interpreter for IndexTTS1. The layout derived from the model directory
 * gives the interpreter home, the sys.path entries and the DLL folders. The toolkit checkout is
 * put at the front of sys.path just before its class is imported. The pipeline calls
 * ensure_index_tts1_runtime_paths on every job, before any runtime is loaded.
 */
#include "src/parlance_runner/runtime_environment.h"

#include <filesystem>
#include <vector>

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/model_host/python_host.h"
#include "src/model_host/runtime_environment.h"
#include "src/parlance_runner/runtime_paths.h"

namespace velmora::parlance_runner {

namespace fs = std::filesystem;

void ensure_index_tts1_runtime_paths(std::string_view model_dir) {
  const RuntimeLayout layout = runtime_layout(common::path_from_text(model_dir));
  model_host::ensure_interpreter(layout.python_home);
  std::vector<fs::path> module_paths;
  std::vector<fs::path> dll_directories;
  // The walk of site-packages is file-system work only.
  model_host::without_gil([&] {
    module_paths = module_path_candidates(layout);
    dll_directories = dll_candidates(layout);
  });
  // Only existing candidates are added. Each is inserted at the front in turn, so the last one,
  // site-packages, ends up first.
  for (const fs::path& candidate : module_paths) {
    if (common::path_exists(candidate)) {
      model_host::sys_path_insert_front_if_absent(common::path_text(candidate));
    }
  }
  for (const fs::path& candidate : dll_directories) {
    if (common::path_exists(candidate)) {
      model_host::add_dll_directory_ignoring_os_error(common::path_text(candidate));
    }
  }
}

model_host::Object load_index_tts1_class(std::string_view repo_dir) {
  model_host::ensure_interpreter();
  // This is inserted on every call, in front of the environment entries, so the checkout's
  // indextts is found before any installed copy.
  model_host::sys_path_insert_front(repo_dir);
  return model_host::import_from("indextts.infer", "IndexTTS");
}

}  // namespace velmora::parlance_runner
