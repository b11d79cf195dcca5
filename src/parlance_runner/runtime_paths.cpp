/*
 * Derives the IndexTTS1 runtime layout from a model directory and lists the folders the process
 * needs for modules and native libraries. runtime_layout resolves the model path and climbs two
 * levels to the runtime root. module_path_candidates and dll_candidates build fixed folders from
 * that layout. dll_candidates also adds each site-packages folder holding a .pyd, found by
 * native_extension_directories and sorted by a lower-cased key, so their order does not depend on
 * the walk.
 */
#include "src/parlance_runner/runtime_paths.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_resolve.h"
#include "src/common/unicode_lower.h"
#include "src/common/unicode_text.h"
#include "src/platform/directory_walk.h"

namespace velmora::parlance_runner {
namespace {

namespace fs = std::filesystem;

// This is a case-insensitive ASCII suffix test. For example, "_C.PYD" and ".pyd" pass, while a
// name shorter than four characters fails at once.
bool is_extension_module_name(std::string_view name) {
  constexpr std::string_view suffix = ".pyd";
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // Only the name's byte is folded, since the suffix is already lower case. Bytes outside A-Z
    // compare unchanged.
    return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
  });
}

// The sort key of a directory: its components, lower-cased, as code points
// (bytes that are not UTF-8 as the lone surrogates Python decodes them to).
std::vector<std::u32string> component_key(const fs::path& path) {
  std::vector<std::u32string> key;
  for (const fs::path& component : path) {
    const std::string text = common::path_text(component);
    std::u32string code_points;
    for (std::size_t pos = 0; pos < text.size();) {
      // next_code_point advances pos itself, so the loop ends once every byte of the component has
      // been consumed.
      code_points.push_back(common::next_code_point(text, pos));
    }
    key.push_back(common::python_lower(code_points));
  }
  return key;
}

std::vector<fs::path> sorted_by_components(const std::unordered_set<std::string>& texts) {
  std::vector<std::pair<std::vector<std::u32string>, std::string>> keyed;
  keyed.reserve(texts.size());
  for (const std::string& text : texts) {
    keyed.emplace_back(component_key(common::path_from_text(text)), text);
  }
  // Pairs sort by key first. The text decides only between equal keys, such as "A/b" and "a/B",
  // which keeps the order fixed.
  std::sort(keyed.begin(), keyed.end());
  std::vector<fs::path> sorted;
  sorted.reserve(keyed.size());
  // Paths are rebuilt from the found texts, not from the keys, so the result keeps its original
  // letter case.
  for (auto& [key, text] : keyed) sorted.push_back(common::path_from_text(text));
  return sorted;
}

}  // namespace

RuntimeLayout runtime_layout(const fs::path& model_dir) {
  // The path is resolved before counting, so "." and ".." parts do not change which folder lies
  // two levels up.
  const fs::path absolute = common::resolve_path(model_dir);
  const fs::path below_root = absolute.relative_path();
  // The root is excluded from the count. For example, "/models/x" has two parts and gets
  // runtime_dir "/", while "/x" has one part and throws.
  const auto ancestors = std::distance(below_root.begin(), below_root.end());
  if (ancestors < 2) {
    throw IndexError("model_dir has no runtime directory two levels up: " +
                     common::path_text(absolute));
  }
  RuntimeLayout layout;
  layout.runtime_dir = absolute.parent_path().parent_path();
  layout.env_dir = layout.runtime_dir / "envs" / "windows" / "index-tts1";
  layout.site_packages = layout.env_dir / "Lib" / "site-packages";
  layout.python_home = layout.runtime_dir / "tools" / "python310";
  return layout;
}

std::vector<fs::path> module_path_candidates(const RuntimeLayout& layout) {
  return {layout.python_home / "Lib", layout.python_home / "DLLs", layout.site_packages};
}

std::vector<fs::path> dll_candidates(const RuntimeLayout& layout) {
  std::vector<fs::path> candidates{layout.python_home,
                                   layout.python_home / "DLLs",
                                   layout.env_dir / "Scripts",
                                   layout.site_packages,
                                   layout.site_packages / "torch" / "lib",
                                   layout.site_packages / "torchaudio" / "lib",
                                   layout.site_packages / "tokenizers"};
  // Only the walk needs site-packages to exist. The seven fixed candidates are listed regardless,
  // and the caller keeps only the existing ones.
  if (common::path_exists(layout.site_packages)) {
    for (fs::path& directory : native_extension_directories(layout.site_packages)) {
      candidates.push_back(std::move(directory));
    }
  }
  return candidates;
}

std::vector<fs::path> native_extension_directories(const fs::path& site_packages) {
  // A site-packages that is no directory (a file) holds nothing, as a glob
  // below it finds nothing.
  if (!common::path_is_directory(site_packages)) return {};
  platform::DirectoryWalkFailure failure;
  const std::unordered_set<std::string> directories =
      platform::find_directories_holding(site_packages, is_extension_module_name, failure);
  // The walk reports errors through failure instead of throwing. A recorded error becomes an
  // OSError naming the path it was met at.
  if (failure.error) common::throw_os_error(failure.error, failure.path);
  return sorted_by_components(directories);
}

}  // namespace velmora::parlance_runner
