/*
 * Keeps one process from importing a toolkit from two folders: record notes the folder before the
 * import, and check compares any later folder with it.
 */
#include "src/runner_kit/toolkit_folder.h"

#include "src/common/errors.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"
#include "src/model_host/python_host.h"

namespace velmora::runner_kit {

ToolkitFolder::ToolkitFolder(std::string toolkit, std::string package, common::PathFlavour flavour)
    : toolkit_(std::move(toolkit)), package_(std::move(package)), flavour_(flavour) {}

void ToolkitFolder::check(std::string_view repo_dir) const {
  // Passes when no folder is recorded yet, or when it is the same folder in the given flavour.
  if (!folder_ || common::paths_equal(repo_dir, *folder_, flavour_)) return;
  // A recorded folder whose import left no package loaded lets any folder be tried.
  if (!model_host::module_imported(package_)) return;
  throw common::Error(
      "repo_dir " + common::python_repr(common::Json(common::normalize_path(repo_dir))) +
      " is not the folder this process imported the " + toolkit_ + " toolkit from (" +
      common::python_repr(common::Json(*folder_)) + "); one process serves one toolkit folder");
}

void ToolkitFolder::record(std::string_view repo_dir) {
  folder_ = common::normalize_path(repo_dir);
}

}  // namespace velmora::runner_kit
