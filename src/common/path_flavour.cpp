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

// Runs of upper-case letters whose lower case is `delta` away, every
// `stride`-th code point from `first` to `last`. Generated from Python 3.11
// (Unicode 14.0) from the one-character results of str.lower(); U+0130, the
// only longer one, is handled apart.
struct LowerCaseRun {
  char32_t first;
  char32_t last;
  int delta;
  int stride;
};

constexpr LowerCaseRun LOWER_CASE_RUNS[] = {
    {0x00041, 0x0005A, 32, 1}, {0x000C0, 0x000D6, 32, 1}, {0x000D8, 0x000DE, 32, 1}, {0x00100, 0x0012E, 1, 2},
    {0x00132, 0x00136, 1, 2}, {0x00139, 0x00147, 1, 2}, {0x0014A, 0x00176, 1, 2}, {0x00178, 0x00178, -121, 1},
    {0x00179, 0x0017D, 1, 2}, {0x00181, 0x00181, 210, 1}, {0x00182, 0x00184, 1, 2}, {0x00186, 0x00186, 206, 1},
    {0x00187, 0x00187, 1, 1}, {0x00189, 0x0018A, 205, 1}, {0x0018B, 0x0018B, 1, 1}, {0x0018E, 0x0018E, 79, 1},
    {0x0018F, 0x0018F, 202, 1}, {0x00190, 0x00190, 203, 1}, {0x00191, 0x00191, 1, 1}, {0x00193, 0x00193, 205, 1},
    {0x00194, 0x00194, 207, 1}, {0x00196, 0x00196, 211, 1}, {0x00197, 0x00197, 209, 1}, {0x00198, 0x00198, 1, 1},
    {0x0019C, 0x0019C, 211, 1}, {0x0019D, 0x0019D, 213, 1}, {0x0019F, 0x0019F, 214, 1}, {0x001A0, 0x001A4, 1, 2},
    {0x001A6, 0x001A6, 218, 1}, {0x001A7, 0x001A7, 1, 1}, {0x001A9, 0x001A9, 218, 1}, {0x001AC, 0x001AC, 1, 1},
    {0x001AE, 0x001AE, 218, 1}, {0x001AF, 0x001AF, 1, 1}, {0x001B1, 0x001B2, 217, 1}, {0x001B3, 0x001B5, 1, 2},
    {0x001B7, 0x001B7, 219, 1}, {0x001B8, 0x001B8, 1, 1}, {0x001BC, 0x001BC, 1, 1}, {0x001C4, 0x001C4, 2, 1},
    {0x001C5, 0x001C5, 1, 1}, {0x001C7, 0x001C7, 2, 1}, {0x001C8, 0x001C8, 1, 1}, {0x001CA, 0x001CA, 2, 1},
    {0x001CB, 0x001DB, 1, 2}, {0x001DE, 0x001EE, 1, 2}, {0x001F1, 0x001F1, 2, 1}, {0x001F2, 0x001F4, 1, 2},
    {0x001F6, 0x001F6, -97, 1}, {0x001F7, 0x001F7, -56, 1}, {0x001F8, 0x0021E, 1, 2}, {0x00220, 0x00220, -130, 1},
    {0x00222, 0x00232, 1, 2}, {0x0023A, 0x0023A, 10795, 1}, {0x0023B, 0x0023B, 1, 1}, {0x0023D, 0x0023D, -163, 1},
    {0x0023E, 0x0023E, 10792, 1}, {0x00241, 0x00241, 1, 1}, {0x00243, 0x00243, -195, 1}, {0x00244, 0x00244, 69, 1},
    {0x00245, 0x00245, 71, 1}, {0x00246, 0x0024E, 1, 2}, {0x00370, 0x00372, 1, 2}, {0x00376, 0x00376, 1, 1},
    {0x0037F, 0x0037F, 116, 1}, {0x00386, 0x00386, 38, 1}, {0x00388, 0x0038A, 37, 1}, {0x0038C, 0x0038C, 64, 1},
    {0x0038E, 0x0038F, 63, 1}, {0x00391, 0x003A1, 32, 1}, {0x003A3, 0x003AB, 32, 1}, {0x003CF, 0x003CF, 8, 1},
    {0x003D8, 0x003EE, 1, 2}, {0x003F4, 0x003F4, -60, 1}, {0x003F7, 0x003F7, 1, 1}, {0x003F9, 0x003F9, -7, 1},
    {0x003FA, 0x003FA, 1, 1}, {0x003FD, 0x003FF, -130, 1}, {0x00400, 0x0040F, 80, 1}, {0x00410, 0x0042F, 32, 1},
    {0x00460, 0x00480, 1, 2}, {0x0048A, 0x004BE, 1, 2}, {0x004C0, 0x004C0, 15, 1}, {0x004C1, 0x004CD, 1, 2},
    {0x004D0, 0x0052E, 1, 2}, {0x00531, 0x00556, 48, 1}, {0x010A0, 0x010C5, 7264, 1}, {0x010C7, 0x010C7, 7264, 1},
    {0x010CD, 0x010CD, 7264, 1}, {0x013A0, 0x013EF, 38864, 1}, {0x013F0, 0x013F5, 8, 1}, {0x01C90, 0x01CBA, -3008, 1},
    {0x01CBD, 0x01CBF, -3008, 1}, {0x01E00, 0x01E94, 1, 2}, {0x01E9E, 0x01E9E, -7615, 1}, {0x01EA0, 0x01EFE, 1, 2},
    {0x01F08, 0x01F0F, -8, 1}, {0x01F18, 0x01F1D, -8, 1}, {0x01F28, 0x01F2F, -8, 1}, {0x01F38, 0x01F3F, -8, 1},
    {0x01F48, 0x01F4D, -8, 1}, {0x01F59, 0x01F5F, -8, 2}, {0x01F68, 0x01F6F, -8, 1}, {0x01F88, 0x01F8F, -8, 1},
    {0x01F98, 0x01F9F, -8, 1}, {0x01FA8, 0x01FAF, -8, 1}, {0x01FB8, 0x01FB9, -8, 1}, {0x01FBA, 0x01FBB, -74, 1},
    {0x01FBC, 0x01FBC, -9, 1}, {0x01FC8, 0x01FCB, -86, 1}, {0x01FCC, 0x01FCC, -9, 1}, {0x01FD8, 0x01FD9, -8, 1},
    {0x01FDA, 0x01FDB, -100, 1}, {0x01FE8, 0x01FE9, -8, 1}, {0x01FEA, 0x01FEB, -112, 1}, {0x01FEC, 0x01FEC, -7, 1},
    {0x01FF8, 0x01FF9, -128, 1}, {0x01FFA, 0x01FFB, -126, 1}, {0x01FFC, 0x01FFC, -9, 1}, {0x02126, 0x02126, -7517, 1},
    {0x0212A, 0x0212A, -8383, 1}, {0x0212B, 0x0212B, -8262, 1}, {0x02132, 0x02132, 28, 1}, {0x02160, 0x0216F, 16, 1},
    {0x02183, 0x02183, 1, 1}, {0x024B6, 0x024CF, 26, 1}, {0x02C00, 0x02C2F, 48, 1}, {0x02C60, 0x02C60, 1, 1},
    {0x02C62, 0x02C62, -10743, 1}, {0x02C63, 0x02C63, -3814, 1}, {0x02C64, 0x02C64, -10727, 1}, {0x02C67, 0x02C6B, 1, 2},
    {0x02C6D, 0x02C6D, -10780, 1}, {0x02C6E, 0x02C6E, -10749, 1}, {0x02C6F, 0x02C6F, -10783, 1}, {0x02C70, 0x02C70, -10782, 1},
    {0x02C72, 0x02C72, 1, 1}, {0x02C75, 0x02C75, 1, 1}, {0x02C7E, 0x02C7F, -10815, 1}, {0x02C80, 0x02CE2, 1, 2},
    {0x02CEB, 0x02CED, 1, 2}, {0x02CF2, 0x02CF2, 1, 1}, {0x0A640, 0x0A66C, 1, 2}, {0x0A680, 0x0A69A, 1, 2},
    {0x0A722, 0x0A72E, 1, 2}, {0x0A732, 0x0A76E, 1, 2}, {0x0A779, 0x0A77B, 1, 2}, {0x0A77D, 0x0A77D, -35332, 1},
    {0x0A77E, 0x0A786, 1, 2}, {0x0A78B, 0x0A78B, 1, 1}, {0x0A78D, 0x0A78D, -42280, 1}, {0x0A790, 0x0A792, 1, 2},
    {0x0A796, 0x0A7A8, 1, 2}, {0x0A7AA, 0x0A7AA, -42308, 1}, {0x0A7AB, 0x0A7AB, -42319, 1}, {0x0A7AC, 0x0A7AC, -42315, 1},
    {0x0A7AD, 0x0A7AD, -42305, 1}, {0x0A7AE, 0x0A7AE, -42308, 1}, {0x0A7B0, 0x0A7B0, -42258, 1}, {0x0A7B1, 0x0A7B1, -42282, 1},
    {0x0A7B2, 0x0A7B2, -42261, 1}, {0x0A7B3, 0x0A7B3, 928, 1}, {0x0A7B4, 0x0A7C2, 1, 2}, {0x0A7C4, 0x0A7C4, -48, 1},
    {0x0A7C5, 0x0A7C5, -42307, 1}, {0x0A7C6, 0x0A7C6, -35384, 1}, {0x0A7C7, 0x0A7C9, 1, 2}, {0x0A7D0, 0x0A7D0, 1, 1},
    {0x0A7D6, 0x0A7D8, 1, 2}, {0x0A7F5, 0x0A7F5, 1, 1}, {0x0FF21, 0x0FF3A, 32, 1}, {0x10400, 0x10427, 40, 1},
    {0x104B0, 0x104D3, 40, 1}, {0x10570, 0x1057A, 39, 1}, {0x1057C, 0x1058A, 39, 1}, {0x1058C, 0x10592, 39, 1},
    {0x10594, 0x10595, 39, 1}, {0x10C80, 0x10CB2, 64, 1}, {0x118A0, 0x118BF, 32, 1}, {0x16E40, 0x16E5F, 32, 1},
    {0x1E900, 0x1E921, 34, 1},
};

char32_t simple_lower(char32_t c) {
  const auto* after = std::upper_bound(std::begin(LOWER_CASE_RUNS), std::end(LOWER_CASE_RUNS), c,
                                       [](char32_t v, const LowerCaseRun& run) { return v < run.first; });
  if (after == std::begin(LOWER_CASE_RUNS)) return c;
  const LowerCaseRun& run = after[-1];
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int>(c) + run.delta);
}

// Python's str.lower(), as pathlib lower-cases each part of a Windows path.
std::string lower_text(std::string_view text) {
  if (!is_valid_utf8(text)) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lowered;
  }
  const std::u32string code_points = decode_utf8(text);
  std::u32string lowered;
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (c == 0x130) {
      lowered += U"i\u0307";
    } else if (c == 0x3A3 && is_final_sigma(code_points, i)) {
      lowered.push_back(0x3C2);
    } else {
      lowered.push_back(simple_lower(c));
    }
  }
  return encode_utf8(lowered);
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
