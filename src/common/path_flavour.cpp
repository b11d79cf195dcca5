#include "src/common/path_flavour.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "src/common/unicode_lower.h"
#include "src/common/unicode_text.h"

namespace velmora::common {
namespace {

// A path as Python's pathlib holds it: drive, root, and the parts, whose
// first element is drive + root when either is present.
struct ParsedPath {
  std::string drive;
  std::string root;
  std::vector<std::string> parts;
};

struct RootSplit {
  std::string drive;
  std::string root;
  std::string rest;
};

// Python's str.lower(), as pathlib lower-cases each part of a Windows path. A
// part that is not UTF-8 has its ASCII letters lowered alone.
std::string lower_text(std::string_view text) {
  if (!is_valid_utf8(text)) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lowered;
  }
  return encode_utf8(python_str_lower(decode_utf8(text)));
}

char separator(PathFlavour flavour) { return flavour == PathFlavour::windows ? '\\' : '/'; }

std::string left_strip(std::string_view text, char c) {
  const std::size_t start = text.find_first_not_of(c);
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

std::string tail_after(std::string_view text, std::size_t pos) {
  return pos >= text.size() ? std::string() : std::string(text.substr(pos));
}

// pathlib counts exactly two leading slashes as a root of their own.
RootSplit split_root_posix(std::string_view part) {
  if (part.empty() || part[0] != '/') return {"", "", std::string(part)};
  std::string rest = left_strip(part, '/');
  const std::size_t slashes = part.size() - rest.size();
  return {"", slashes == 2 ? "//" : "/", std::move(rest)};
}

// Splits the "\\?\" or "\\?\UNC\" prefix off an extended-length path.
std::string split_extended_prefix(std::string& part) {
  if (!part.starts_with("\\\\?\\")) return "";
  std::string prefix = part.substr(0, 4);
  part.erase(0, 4);
  if (part.starts_with("UNC\\")) {
    prefix += part.substr(0, 3);
    part = "\\" + part.substr(3);
  }
  return prefix;
}

// The UNC share root "\\server\share" at the start of `part`, if present:
// sets the split and returns true.
bool split_unc_root(const std::string& part, const std::string& prefix, RootSplit& out) {
  if (part.size() < 2 || part[0] != '\\' || part[1] != '\\' || (part.size() > 2 && part[2] == '\\')) {
    return false;
  }
  const std::size_t index = part.find('\\', 2);
  if (index == std::string::npos) return false;
  std::size_t index2 = part.find('\\', index + 1);
  if (index2 == index + 1) return false;
  if (index2 == std::string::npos) index2 = part.size();
  out.drive = prefix.empty() ? part.substr(0, index2) : prefix + part.substr(1, index2 - 1);
  // A share name left empty ("\\server\") already ends the drive with a
  // separator. Python 3.11 adds a root to it, and its text "\\server\\" then
  // reads back as "\server": a rooted path, not a share. No root keeps the
  // normal form a normal form (as Python 3.12 does).
  const bool empty_share = index + 1 == part.size();
  out.root = empty_share ? "" : "\\";
  out.rest = tail_after(part, index2 + 1);
  return true;
}

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `part` has its forward slashes already turned into backslashes.
RootSplit split_root_windows(std::string part) {
  std::string prefix;
  if (part.starts_with("\\\\")) prefix = split_extended_prefix(part);
  RootSplit split;
  // Only "\\?\UNC\" leads to a share. Python 3.11 also reads "\\?\\\srv\sh" as
  // one, but its text "\\?\\srv\sh\" then reads back as a rooted path.
  const bool plain_prefix = !prefix.empty() && !prefix.ends_with("UNC");
  if (!plain_prefix && split_unc_root(part, prefix, split)) return split;
  split.drive = prefix;
  if (part.size() >= 2 && part[1] == ':' && is_drive_letter(part[0])) {
    split.drive += part.substr(0, 2);
    part.erase(0, 2);
  }
  if (!part.empty() && part[0] == '\\') {
    split.root = "\\";
    part = left_strip(part, '\\');
  }
  split.rest = std::move(part);
  return split;
}

ParsedPath parse_once(std::string_view text, PathFlavour flavour) {
  ParsedPath parsed;
  if (text.empty()) return parsed;
  const char sep = separator(flavour);
  std::string part(text);
  if (flavour == PathFlavour::windows) std::replace(part.begin(), part.end(), '/', '\\');
  RootSplit split = flavour == PathFlavour::windows ? split_root_windows(std::move(part))
                                                    : split_root_posix(part);
  parsed.drive = std::move(split.drive);
  parsed.root = std::move(split.root);
  if (!parsed.drive.empty() || !parsed.root.empty()) parsed.parts.push_back(parsed.drive + parsed.root);
  std::size_t start = 0;
  while (start <= split.rest.size()) {
    const std::size_t end = std::min(split.rest.find(sep, start), split.rest.size());
    const std::string_view name = std::string_view(split.rest).substr(start, end - start);
    if (!name.empty() && name != ".") parsed.parts.emplace_back(name);
    start = end + 1;
  }
  return parsed;
}

// A relative Windows path whose first name starts like a drive ("c:a" from
// ".\c:a") is written after ".\", or it would read back as drive "c:".
bool looks_like_drive(const ParsedPath& path, PathFlavour flavour) {
  if (flavour != PathFlavour::windows || path.parts.empty()) return false;
  const std::string& first = path.parts.front();
  return first.size() >= 2 && first[1] == ':' && is_drive_letter(first[0]);
}

std::string format_path(const ParsedPath& path, PathFlavour flavour) {
  const bool anchored = !path.drive.empty() || !path.root.empty();
  std::string text = anchored ? path.drive + path.root : std::string();
  if (!anchored && looks_like_drive(path, flavour)) text = ".\\";
  for (std::size_t i = anchored ? 1 : 0; i < path.parts.size(); ++i) {
    if (i > (anchored ? 1u : 0u)) text.push_back(separator(flavour));
    text += path.parts[i];
  }
  return text.empty() ? "." : text;
}

// An extended-length path whose share could not be split ("\\?\UNC\\srv\sh")
// prints as a text that reads back with a share ("\\?\UNC\srv\sh"); reading
// that text gives the reading every later one gives, so the normal form and
// the comparisons agree.
ParsedPath parse_path(std::string_view text, PathFlavour flavour) {
  ParsedPath parsed = parse_once(text, flavour);
  if (flavour == PathFlavour::windows && parsed.drive.starts_with("\\\\?\\")) {
    return parse_once(format_path(parsed, flavour), flavour);
  }
  return parsed;
}

std::string case_folded(std::string_view text, PathFlavour flavour) {
  return flavour == PathFlavour::windows ? lower_text(text) : std::string(text);
}

// pathlib's join: an anchored `name` replaces the base, except that a root
// without a drive keeps the base's drive and a same-drive relative name
// ("C:x" onto "C:\a") continues the base.
ParsedPath join_parsed(ParsedPath base, ParsedPath name, PathFlavour flavour) {
  if (!name.root.empty()) {
    if (!name.drive.empty() || base.drive.empty()) return name;
    name.parts[0] = base.drive + name.root;
    name.drive = base.drive;
    return name;
  }
  if (!name.drive.empty()) {
    if (name.drive != base.drive &&
        case_folded(name.drive, flavour) != case_folded(base.drive, flavour)) {
      return name;
    }
    base.parts.insert(base.parts.end(), std::next(name.parts.begin()), name.parts.end());
    return base;
  }
  base.parts.insert(base.parts.end(), name.parts.begin(), name.parts.end());
  return base;
}

}  // namespace

std::string normalize_path(std::string_view text, PathFlavour flavour) {
  return format_path(parse_path(text, flavour), flavour);
}

bool paths_equal(std::string_view a, std::string_view b, PathFlavour flavour) {
  const ParsedPath first = parse_path(a, flavour);
  const ParsedPath second = parse_path(b, flavour);
  if (first.parts.size() != second.parts.size()) return false;
  for (std::size_t i = 0; i < first.parts.size(); ++i) {
    if (first.parts[i] != second.parts[i] &&
        case_folded(first.parts[i], flavour) != case_folded(second.parts[i], flavour)) {
      return false;
    }
  }
  return true;
}

std::string parent_path(std::string_view text, PathFlavour flavour) {
  ParsedPath path = parse_path(text, flavour);
  const bool anchored = !path.drive.empty() || !path.root.empty();
  if (!(path.parts.size() == 1 && anchored) && !path.parts.empty()) path.parts.pop_back();
  return format_path(path, flavour);
}

// Read once more, so the result is a normal form even where the parts join
// into a new anchor: "x" onto the share-less "\\server\" names share "x".
std::string join_path(std::string_view base, std::string_view name, PathFlavour flavour) {
  const std::string joined = format_path(
      join_parsed(parse_path(base, flavour), parse_path(name, flavour), flavour), flavour);
  return normalize_path(joined, flavour);
}

}  // namespace velmora::common
