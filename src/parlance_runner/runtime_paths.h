#pragma once

#include <filesystem>
#include <vector>

#include "src/common/errors.h"

namespace velmora::parlance_runner {

// A model directory too close to the file system root to have a runtime
// directory two levels up (Python's IndexError of Path.parents[1]).
class IndexError : public common::Error {
 public:
  using common::Error::Error;
  const char* kind() const noexcept override { return "IndexError"; }
};

// Where the product's IndexTTS1 environment lies, derived from the model
// directory alone: the model directory sits two levels below the runtime root.
struct RuntimeLayout {
  std::filesystem::path runtime_dir;    // the model directory's second ancestor
  std::filesystem::path env_dir;        // runtime_dir/envs/windows/index-tts1
  std::filesystem::path site_packages;  // env_dir/Lib/site-packages
  std::filesystem::path python_home;    // runtime_dir/tools/python310
};

// The layout for `model_dir` resolved as Path.resolve() resolves it
// (common::resolve_path: absolute, links followed also where their targets
// do not exist; on Windows each existing folder in its on-disk spelling).
// Throws IndexError when the absolute path has fewer than two ancestors,
// RuntimeError for a link loop, OSError when resolving fails.
RuntimeLayout runtime_layout(const std::filesystem::path& model_dir);

// The three module search path candidates, in the order they are tried:
// python310/Lib, python310/DLLs, site-packages.
std::vector<std::filesystem::path> module_path_candidates(const RuntimeLayout& layout);

// The DLL directory candidates: the seven fixed directories, then, when
// site-packages exists, native_extension_directories of it.
std::vector<std::filesystem::path> dll_candidates(const RuntimeLayout& layout);

// Every distinct directory below `site_packages` that directly holds an entry
// named "*.pyd" (any letter case), found by a recursive walk that does not
// descend into links to directories and skips directories it may not read.
// Sorted component by component, each component lower-cased as Python's
// str.lower() does and compared by code point, so "a/b" comes before "a-c".
// Other walk errors throw OSError.
std::vector<std::filesystem::path> native_extension_directories(
    const std::filesystem::path& site_packages);

}  // namespace velmora::parlance_runner
