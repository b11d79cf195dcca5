#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/common/path_flavour.h"

namespace velmora::runner_kit {

// The folder (a request's repo_dir) that a synthesis runner imports its
// toolkit from, once per process. Python keeps every module it has imported
// for the life of the process, so a job naming another folder would silently
// run the first folder's code (a second toolkit version never used, a missing
// folder not noticed): such a job fails instead. Folders compare as the
// runtime key compares repo_dir, in the given path flavour; messages show
// them in the native normal form.
class ToolkitFolder {
 public:
  // `toolkit` names the toolkit in messages ("CosyVoice3"); `package` is its
  // top-level Python package ("cosyvoice").
  ToolkitFolder(std::string toolkit, std::string package, common::PathFlavour flavour);

  // Before the toolkit is imported for `repo_dir`: throws common::Error naming
  // both folders when the package is already imported from another folder.
  // When it is not imported (an earlier folder had no toolkit), any folder
  // may be tried. Needs the GIL.
  void check(std::string_view repo_dir) const;

  // Notes `repo_dir` as the folder the toolkit is being imported from; called
  // right before the import, so a partly imported toolkit counts too.
  void record(std::string_view repo_dir);

 private:
  std::string toolkit_;
  std::string package_;
  common::PathFlavour flavour_;
  std::optional<std::string> folder_;
};

}  // namespace velmora::runner_kit
