#include "src/scribe_runner/asr_environment.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/scribe_runner/path_tests.h"

namespace velmora::scribe_runner {
namespace {

namespace fs = std::filesystem;

// The root-relative layout, joined one name at a time so the platform's
// separator is used throughout.
std::string below(std::string_view root, std::string_view relative) {
  std::string path(root);
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    path = common::join_path(path, relative.substr(start, slash - start));
    start = slash + 1;
  }
  return path;
}

// What Path.resolve() gives: absolute, links resolved as far as the path
// exists, the rest kept.
std::optional<std::string> resolve(std::string_view text, std::error_code& error) {
  const fs::path absolute = fs::absolute(common::path_from_text(text), error);
  if (error) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  return common::normalize_path(common::path_text(resolved));
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

bool is_os_error(const model_host::PythonError& error) {
  const model_host::Object builtins = model_host::import_module("builtins");
  return builtins.attr("isinstance").call({error.exception(), builtins.attr("OSError")}).truth();
}

void add_search_paths(const std::string& root) {
  const std::string environment = below(root, ASR_ENVIRONMENT_DIR);
  const std::string base = below(root, BASE_PYTHON_DIR);
  const std::string packages = below(environment, "Lib/site-packages");
  if (is_directory(packages) && !model_host::sys_path_contains(packages)) {
    model_host::sys_path_insert_front(packages);
  }
  for (const std::string& directory : {below(base, "Lib"), below(base, "DLLs")}) {
    if (is_directory(directory) && !model_host::sys_path_contains(directory)) {
      model_host::sys_path_append(directory);
    }
  }
}

void add_program_paths(const std::string& root) {
  const std::string environment = below(root, ASR_ENVIRONMENT_DIR);
  const std::string directories[] = {below(environment, "Scripts"),
                                     below(environment, "Library/bin"),
                                     below(below(root, BASE_PYTHON_DIR), "DLLs")};
  const std::string separator = model_host::import_attribute("os", "pathsep").str();
  std::vector<std::string> pieces =
      split(model_host::get_environment("PATH").value_or(""), separator);
  bool changed = false;
  for (const std::string& directory : directories) {
    if (!is_directory(directory)) continue;
    if (std::find(pieces.begin(), pieces.end(), directory) == pieces.end()) {
      pieces.insert(pieces.begin(), directory);
      changed = true;
    }
    add_dll_directory(directory);
  }
  if (changed) model_host::set_environment("PATH", join(pieces, separator));
}

}  // namespace

std::vector<std::string> candidate_project_roots() {
  std::vector<std::string> collected;
  const std::optional<std::string> from_environment =
      model_host::get_environment("VELMORA_PROJECT_ROOT");
  if (from_environment && !from_environment->empty()) collected.push_back(*from_environment);

  std::error_code error;
  const std::string executable = model_host::sys_executable();
  if (const auto resolved = resolve(executable.empty() ? "." : executable, error)) {
    // Path.parents[2]: the parent of the parent of the executable's folder.
    std::vector<std::string> ancestors;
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
    std::error_code resolve_error;
    const std::optional<std::string> resolved = resolve(root, resolve_error);
    if (!resolved) common::throw_os_error(resolve_error, root);
    const bool seen = std::any_of(roots.begin(), roots.end(), [&](const std::string& kept) {
      return common::paths_equal(kept, *resolved);
    });
    if (!seen) roots.push_back(*resolved);
  }
  return roots;
}

void ensure_asr_runtime_paths() {
  for (const std::string& root : candidate_project_roots()) {
    add_search_paths(root);
    add_program_paths(root);
  }
}

void add_dll_directory(std::string_view path) {
  std::optional<model_host::Object> handle;
  try {
    handle = model_host::add_dll_directory(path);
  } catch (const model_host::PythonError& error) {
    if (is_os_error(error)) return;
    throw;
  }
  if (handle) dll_directory_handles().call_method("append", {*handle});
}

const model_host::Object& dll_directory_handles() {
  static const model_host::Object handles = model_host::Object::list({});
  return handles;
}

}  // namespace velmora::scribe_runner
