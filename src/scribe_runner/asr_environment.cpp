/*
 * Adds the ASR environment's directories of each project root to the running interpreter's
 * sys.path, PATH and DLL search directories. candidate_project_roots collects the environment
 * variable's root and the executable's third ancestor, then resolves them and drops duplicates.
 * ensure_asr_runtime_paths applies add_search_paths and then add_program_paths to each root in
 * turn. Front insertions put a later root's entries ahead of an earlier root's, while the appended
 * library directories keep root order.
 */
#include "src/scribe_runner/asr_environment.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/path_resolve.h"
#include "src/model_host/python_host.h"
#include "src/model_host/runtime_environment.h"

namespace velmora::scribe_runner {
namespace {

namespace fs = std::filesystem;

bool is_directory(std::string_view text) {
  return common::path_is_directory(common::path_from_text(text));
}

// The root-relative layout, joined one name at a time so the platform's
// separator is used throughout.
std::string below(std::string_view root, std::string_view relative) {
  std::string path(root);
  std::size_t start = 0;
  // The <= also joins the piece after the last slash; e.g. "runtime/envs/windows/asr" joins four
  // names.
  while (start <= relative.size()) {
    // find gives npos when no slash remains, and min clamps it to the size, so the last piece runs
    // to the end.
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    path = common::join_path(path, relative.substr(start, slash - start));
    start = slash + 1;
  }
  return path;
}

// Path(text).resolve() as a normal path text: OSError when the working
// directory is gone, RuntimeError for a link loop.
std::string resolve(std::string_view text) {
  return common::normalize_path(
      common::path_text(common::resolve_path(common::path_from_text(text))));
}

// The interpreter's executable resolved, or nothing when an OSError stops
// the resolution (a loop is not one and propagates, as in Python).
std::optional<std::string> resolved_executable() {
  const std::string executable = model_host::sys_executable();
  try {
    // An empty sys.executable resolves as the current directory.
    return resolve(executable.empty() ? "." : executable);
  } catch (const common::OSError&) {
    return std::nullopt;
  }
}

void add_search_paths(const std::string& root) {
  const std::string environment = below(root, ASR_ENVIRONMENT_DIR);
  const std::string base = below(root, BASE_PYTHON_DIR);
  const std::string packages = below(environment, "Lib/site-packages");
  if (is_directory(packages)) model_host::sys_path_insert_front_if_absent(packages);
  // Appended, so entries already on sys.path stay ahead of them.
  for (const std::string& directory : {below(base, "Lib"), below(base, "DLLs")}) {
    if (is_directory(directory)) model_host::sys_path_append_if_absent(directory);
  }
}

void add_program_paths(const std::string& root) {
  const std::string environment = below(root, ASR_ENVIRONMENT_DIR);
  const std::string directories[] = {below(environment, "Scripts"),
                                     below(environment, "Library/bin"),
                                     below(below(root, BASE_PYTHON_DIR), "DLLs")};
  const std::string separator = model_host::path_list_separator();
  std::vector<std::string> pieces = model_host::read_path_variable(separator);
  bool changed = false;
  for (const std::string& directory : directories) {
    if (!is_directory(directory)) continue;
    // A directory already on PATH is not added again, but it is still registered as a DLL
    // directory below.
    if (std::find(pieces.begin(), pieces.end(), directory) == pieces.end()) {
      // Each insertion goes to the front, so one root leaves PATH starting with DLLs, Library/bin,
      // Scripts.
      pieces.insert(pieces.begin(), directory);
      changed = true;
    }
    model_host::add_dll_directory_kept_ignoring_os_error(directory);
  }
  // Leaves PATH untouched when every existing directory was already on it.
  if (changed) model_host::write_path_variable(pieces, separator);
}

}  // namespace

std::vector<std::string> candidate_project_roots() {
  std::vector<std::string> collected;
  const std::optional<std::string> from_environment =
      model_host::get_environment("VELMORA_PROJECT_ROOT");
  if (from_environment && !from_environment->empty()) collected.push_back(*from_environment);

  if (const auto resolved = resolved_executable()) {
    // Path.parents[2]: the parent of the parent of the executable's folder.
    std::vector<std::string> ancestors;
    // Walks up until the parent equals itself; e.g. /a/b/c/python.exe gives /a/b/c, /a/b, /a, /,
    // and ancestors[2] is /a.
    for (std::string current = *resolved;;) {
      std::string parent = common::parent_path(current);
      if (parent == current) break;
      current = parent;
      ancestors.push_back(std::move(parent));
    }
    if (ancestors.size() >= 3) collected.push_back(ancestors[2]);
  }

  std::vector<std::string> roots;
  for (const std::string& root : collected) {
    // A resolution error here propagates, unlike the OSError swallowed in resolved_executable.
    const std::string resolved = resolve(root);
    const bool seen = std::any_of(roots.begin(), roots.end(), [&](const std::string& kept) {
      return common::paths_equal(kept, resolved);
    });
    if (!seen) roots.push_back(resolved);
  }
  return roots;
}

void ensure_asr_runtime_paths() {
  for (const std::string& root : candidate_project_roots()) {
    add_search_paths(root);
    add_program_paths(root);
  }
}

}  // namespace velmora::scribe_runner
