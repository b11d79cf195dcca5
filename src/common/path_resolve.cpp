#include "src/common/path_resolve.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/platform/error_text.h"
#include "src/platform/folders.h"

namespace velmora::common {

namespace fs = std::filesystem;

namespace {

// posixpath's join, split and normpath on byte texts, which the resolution
// below is built from, so that its results are Python's to the byte.
std::string join(const std::string& head, std::string_view tail) {
  if (tail.starts_with('/')) return std::string(tail);
  if (head.empty() || head.ends_with('/')) return head + std::string(tail);
  return head + "/" + std::string(tail);
}

std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  std::string head = path.substr(0, cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    head.erase(head.find_last_not_of('/') + 1);
  }
  return {head, path.substr(cut)};
}

std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t slashes = path.starts_with('/') ? 1 : 0;
  if (path.starts_with("//") && !path.starts_with("///")) slashes = 2;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != ".." || (slashes == 0 && parts.empty()) ||
        (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string result(slashes, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
  return result.empty() ? "." : result;
}

// os.getcwd(); its failure (the folder was removed) names no file.
std::string current_directory() {
  std::error_code error;
  std::string directory = platform::current_directory(error);
  if (!error) return directory;
  std::string text = platform::os_error_label(error) + std::to_string(error.value()) + "] " +
                     platform::os_error_message(error);
  if (platform::posix_error_number(error) == ENOENT) {
    throw FileNotFoundError(std::move(text), error.value(), platform::os_error_message(error), "");
  }
  throw OSError(std::move(text), platform::posix_error_number(error),
                platform::os_error_message(error), "");
}

std::optional<std::string> link_target(const std::string& path) {
  std::error_code error;
  std::optional<std::string> target = platform::link_target(path, error);
  if (error) throw_os_error(error, path);
  return target;
}

// Links met so far: their resolution, or nothing while one is being resolved
// (meeting it again then is a loop).
using Seen = std::map<std::string, std::optional<std::string> >;

struct Joined {
  std::string path;
  bool ok;
};

// posixpath._joinrealpath without strict: `rest` resolved onto the resolved
// `path`, name by name; a name that cannot be looked at counts as no link.
Joined join_real(std::string path, std::string_view rest, Seen& seen) {
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        auto [head, tail] = split(path);
        path = tail == ".." ? join(join(head, ".."), "..") : head;
      }
      continue;
    }
    const std::string next = join(path, name);
    const std::optional<std::string> target = link_target(next);
    if (!target) {
      path = next;
      continue;
    }
    if (const auto found = seen.find(next); found != seen.end()) {
      if (found->second) {
        path = *found->second;
        continue;
      }
      return {join(next, rest), false};
    }
    seen[next] = std::nullopt;
    Joined resolved = join_real(path, *target, seen);
    if (!resolved.ok) return {join(resolved.path, rest), false};
    path = resolved.path;
    seen[next] = path;
  }
  return {path, true};
}

constexpr std::string_view EXTENDED_PREFIX = "\\\\?\\";
constexpr std::string_view EXTENDED_UNC_PREFIX = "\\\\?\\UNC\\";

std::string final_path_name(const std::string& text, std::error_code& error) {
  return platform::final_path_name(text, error);
}

// ntpath's _getfinalpathname_nonstrict: the final path of the longest part
// that exists, with the names below it appended as given.
std::string final_path_nonstrict(std::string path) {
  constexpr auto windows = PathFlavour::windows;
  // In normal form a parent is the text before the last name.
  path = normalize_path(path, windows);
  std::string tail;
  for (;;) {
    std::error_code error;
    const std::string final_path = final_path_name(path, error);
    if (!error) return tail.empty() ? final_path : join_path(final_path, tail, windows);
    if (!platform::ends_resolution(error)) throw_os_error(error, path);
    const std::string head = parent_path(path, windows);
    if (head == path) return tail.empty() ? path : join_path(path, tail, windows);
    const std::string name = path.substr(head.size() + (head.ends_with('\\') ? 0 : 1));
    tail = tail.empty() ? name : name + "\\" + tail;
    path = head;
  }
}

// posixpath.realpath(path, strict=False): the links followed name by name.
fs::path resolve_posix_path(const fs::path& path) {
  Seen seen;
  std::string resolved = join_real("", path_text(path), seen).path;
  if (!resolved.starts_with('/')) resolved = join(current_directory(), resolved);
  resolved = normpath(resolved);
  // A loop is left in the result unresolved; looking at it tells.
  if (platform::ends_in_link_loop(resolved)) {
    throw Error("Symlink loop from " + python_repr(Json(resolved)));
  }
  return path_from_text(resolved);
}

}  // namespace

// ntpath.realpath(text, strict=False) as Path.resolve() calls it.
std::string resolve_windows_path(std::string_view text) {
  const std::string given = normalize_path(text, PathFlavour::windows);
  const bool had_prefix = given.starts_with(EXTENDED_PREFIX);
  std::string path = given;
  if (!had_prefix) {
    std::error_code error;
    path = platform::full_path_name(given, error);
    if (error) throw_os_error(error, given);
  }
  std::error_code initial_error;
  std::string resolved = final_path_name(path, initial_error);
  if (initial_error) resolved = final_path_nonstrict(path);
  if (!had_prefix && resolved.starts_with(EXTENDED_PREFIX)) {
    // The text without "\\?\" is kept when it names the same place, or when
    // it fails as the whole path did (the path does not exist).
    const std::string plain = resolved.starts_with(EXTENDED_UNC_PREFIX)
                                  ? "\\\\" + resolved.substr(EXTENDED_UNC_PREFIX.size())
                                  : resolved.substr(EXTENDED_PREFIX.size());
    std::error_code error;
    const std::string again = final_path_name(plain, error);
    if (error ? error == initial_error : again == resolved) resolved = plain;
  }
  return normalize_path(resolved, PathFlavour::windows);
}

fs::path resolve_path(const fs::path& path) {
  // Windows resolves the existing part itself (links, junctions, the on-disk
  // spelling of each name), as Python's resolve asks it to there.
  if (platform::system_resolves_paths())
    return path_from_text(resolve_windows_path(path_text(path)));
  return resolve_posix_path(path);
}

}  // namespace velmora::common
