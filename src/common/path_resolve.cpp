#include "src/common/path_resolve.h"

#include <algorithm>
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
#include "src/common/platform.h"
#include "src/common/python_values.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::common {

namespace fs = std::filesystem;

#ifdef _WIN32

// The system resolves the existing part itself (links, junctions, the on-disk
// spelling of each name), as Python's resolve asks it to there.
fs::path resolve_path(const fs::path& path) {
  return path_from_text(resolve_native_path(path_text(path)).value());
}

#else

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
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    const std::error_code error = last_errno();
    std::string text =
        os_error_label(error) + std::to_string(error.value()) + "] " + os_error_message(error);
    if (error == std::errc::no_such_file_or_directory) {
      throw FileNotFoundError(std::move(text), error.value(), os_error_message(error), "");
    }
    throw OSError(std::move(text), error.value(), os_error_message(error), "");
  }
  return buffer.data();
}

std::optional<std::string> link_target(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 256);
  for (;;) {
    const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) throw_os_error(last_errno(), path);
    if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), got);
    buffer.resize(buffer.size() * 2);
  }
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

}  // namespace

fs::path resolve_path(const fs::path& path) {
  Seen seen;
  std::string resolved = join_real("", path.native(), seen).path;
  if (!resolved.starts_with('/')) resolved = join(current_directory(), resolved);
  resolved = normpath(resolved);
  // A loop is left in the result unresolved; looking at it tells.
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 && errno == ELOOP) {
    throw Error("Symlink loop from " + python_repr(Json(resolved)));
  }
  return resolved;
}

#endif

}  // namespace velmora::common
