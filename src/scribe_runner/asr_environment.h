#pragma once

#include <string>
#include <string_view>
#include <vector>

// Making the product's ASR environment usable from the running interpreter:
// its packages on the module search path, its programs and native libraries
// on PATH and registered as DLL directories. Everything changed here lasts
// for the process.
namespace velmora::scribe_runner {

// Directory layout below a project root, in the platform's separators.
inline constexpr std::string_view ASR_ENVIRONMENT_DIR = "runtime/envs/windows/asr";
inline constexpr std::string_view BASE_PYTHON_DIR = "runtime/tools/python310";

// The ordered distinct absolute project roots: VELMORA_PROJECT_ROOT when set
// and not empty, then the third ancestor of the resolved interpreter
// executable (left out when an OSError stops its resolution). Each is
// resolved as Path.resolve() resolves, and one equal to an earlier root
// (letter case ignored on Windows) is dropped. Throws OSError when the
// environment variable's root cannot be resolved, and RuntimeError "Symlink
// loop from '...'" for a link loop in either.
std::vector<std::string> candidate_project_roots();

// For every candidate root: its package directory at the front of sys.path,
// the base library and DLLs directories at the end, the environment's
// Scripts, Library/bin and the base DLLs directory at the front of PATH, each
// existing one registered with add_dll_directory. An entry already present
// (exact text) is not added again; PATH is rewritten only when something was
// added, so it otherwise stays byte-identical. Throws OSError when a
// directory cannot be examined. DLL registrations go through
// model_host::add_dll_directory_kept_ignoring_os_error, so their handles join
// the process's one kept list (the module's _DLL_DIRECTORY_HANDLES).
void ensure_asr_runtime_paths();

}  // namespace velmora::scribe_runner
