#pragma once

#include <string_view>

#include "src/model_host/object.h"

namespace velmora::parlance_runner {

// Makes the product's IndexTTS1 environment visible to this process, from the
// model directory (path text) alone: the existing module search path
// candidates (python310/Lib, python310/DLLs, site-packages) go to the front of
// sys.path unless an entry with the same text is there, so site-packages ends
// up first; every existing DLL candidate is passed to os.add_dll_directory
// when `os` has it, an OSError on one candidate ignored. Runs on every job.
// Throws IndexError for a model directory without a runtime directory two
// levels up, OSError when the file system cannot be examined.
void ensure_index_tts1_runtime_paths(std::string_view model_dir);

// Puts the toolkit checkout `repo_dir` (path text) at the front of sys.path,
// on every call, and returns the class IndexTTS of indextts.infer. A module
// that cannot be imported or a missing class throws ImportFailure; the
// sys.path entry stays.
model_host::Object load_index_tts1_class(std::string_view repo_dir);

}  // namespace velmora::parlance_runner
