/*
 * Checks how runtime paths are derived from a model folder: the runtime, env, site-packages and
 * Python home folders, the module and DLL search candidates, and the walk for folders holding
 * ".pyd" entries. Where a Python oracle is available, the walk and python_lower are compared with
 * what a Python subprocess computes on the same input. On POSIX an extra test builds awkward
 * trees, including non-UTF-8 names, paths beyond the length limit, dangling links and loops. It
 * compares hex-encoded results, then tears the trees down through descriptors.
 */
#include "src/parlance_runner/runtime_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_resolve.h"
#include "src/common/unicode_lower.h"
#include "src/common/unicode_text.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::parlance_runner {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Converting with path_text lets the results be compared with the oracle's JSON strings.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(common::path_text(path));
  return out;
}

// What the walk must give, from Python: every parent of an entry whose name
// ends in ".pyd" in any case, found by rglob (no descent into links), sorted
// by the lower-cased parts.
std::vector<std::string> python_extension_directories(const fs::path& site) {
  // The oracle reads the site path as JSON from the file named by argv[1] and prints a JSON list
  // of folder texts.
  const std::string script = R"(import json, sys
from pathlib import Path
site = Path(json.load(open(sys.argv[1])))
found = {p.parent for p in site.rglob("*") if p.name.lower().endswith(".pyd")}
print(json.dumps([str(p) for p in sorted(found, key=lambda p: [c.lower() for c in p.parts])]))
)";
  return nlohmann::json::parse(
      velmora::testing::run_python_oracle(script, nlohmann::json(site.string()).dump()));
}

TEST(NativeExtensionDirectories, FindsAndOrdersAsPythonDoes) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  const fs::path site = dir / "site-packages";
  // Ordering works by lower-cased parts, not by whole text. ["a","b"] sorts before ["a-c"],
  // although the text "a-c" sorts before "a/b" because '-' is below '/'. "B" lowers to "b" and
  // follows "a-c". "hidden/.pyd" matches because its name ends in ".pyd". The three "none" names
  // do not match.
  const char* files[] = {
      "a/b/x.pyd",
      "a-c/y.PYD",
      "two/m1.pyd",
      "two/m2.cp310-win_amd64.pyd",
      "B/q.pyd",
      "\xc3\x84x/e.pyd",
      // Split so that the hex escape ends before the "a".
      ("\xc3\xa4"
       "a/f.pyd"),
      "\xc4\xb0/g.pyd",
      "i/h.pyd",
      "deep/1/2/3/4/d.Pyd",
      "hidden/.pyd",
      "none/x.pyd.txt",
      "none/x.pyd ",
      "none/x.py",
      "tokenizers/tokenizers.pyd",
  };
  for (const char* file : files) {
    const fs::path path = site / common::path_from_text(file);
    fs::create_directories(path.parent_path());
    // dir.write takes a path relative to the temporary folder, in text form.
    dir.write(common::path_text(path.lexically_relative(dir.path())), "");
  }
  // A matching folder name makes site itself a parent of a match. As every other result's parts
  // extend site's, site sorts first.
  fs::create_directories(site / "dir.pyd");  // a directory's name matches too
  fs::create_directories(dir / "elsewhere");
  dir.write("elsewhere/z.pyd", "");
  // The linked folder holds z.pyd only through the link, and rglob does not descend into it, so
  // "linked" must be absent.
  fs::create_directory_symlink(dir / "elsewhere", site / "linked");

  const auto found = texts(native_extension_directories(site));
  EXPECT_EQ(found, python_extension_directories(site));
  // The orderings that matter, spelled out.
  const auto at = [&](const char* relative) {
    // at returns found.size() for a path that was not found, because find then returns end.
    return std::find(found.begin(), found.end(), common::path_text(site / relative)) -
           found.begin();
  };
  EXPECT_LT(at("a/b"), at("a-c"));
  EXPECT_LT(at("a-c"), at("B"));
  EXPECT_EQ(found.front(), common::path_text(site));
  // "two" holds two extensions but is listed once.
  EXPECT_EQ(std::count(found.begin(), found.end(), common::path_text(site / "two")), 1);
  EXPECT_EQ(at("linked"), static_cast<long>(found.size()));
  EXPECT_EQ(at("none"), static_cast<long>(found.size()));
}

#ifndef _WIN32

// Each byte becomes two lowercase digits, high nibble first; for example, 0xfe becomes "fe". This
// matches Python's bytes.hex, so both sides compare as equal strings.
std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 15];
  }
  return out;
}

// A chain of folders below `base` whose whole path is longer than the system
// takes (each made relative to its parent, which the system still allows);
// `leaf` is written in the deepest one when given.
void make_deep_chain(const fs::path& base, const char* leaf) {
  // 25 levels of 200 characters plus a separator make about 5025 bytes of path. Each mkdirat and
  // openat is relative to the open parent, so no call ever names the whole path.
  const std::string name(200, 'd');
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent is closed once the child is open, so only one descriptor is held at a time.
    close(fd);
    fd = child;
  }
  // The leaf is created empty and its descriptor closed at once.
  if (leaf != nullptr) close(openat(fd, leaf, O_CREAT | O_WRONLY, 0644));
  close(fd);
}

// Removes everything below the folder open as `fd` through descriptors, so
// that paths beyond the system's limit go too.
void remove_below(int fd) {
  // closedir closes the descriptor fdopendir took, so it is given a dup and fd stays open for the
  // unlinkat calls.
  DIR* listing = fdopendir(dup(fd));
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Names are collected before anything is removed, so the listing is not changed while it is
    // being read.
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR);
  }
  closedir(listing);
  for (const auto& [name, is_directory] : entries) {
    if (is_directory) {
      // A link to a folder reports DT_LNK, not DT_DIR, so links are unlinked as entries and never
      // followed.
      const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      remove_below(child);
      close(child);
    }
    // A folder is removed only after remove_below has emptied it.
    unlinkat(fd, name.c_str(), is_directory ? AT_REMOVEDIR : 0);
  }
}

// What the walk gives for each site-packages of `sites` by Python's
// recursive glob: ["", sorted hex texts of the folders] or [type, hex of the
// message]. Texts go as hex, since the names need not be UTF-8.
nlohmann::json python_walks(const std::vector<fs::path>& sites) {
  const std::string script = R"(import json, os, sys
from pathlib import Path
out = []
for site in json.load(open(sys.argv[1])):
    site = Path(os.fsdecode(bytes.fromhex(site)))
    try:
        # A folder holding an entry of any kind named like an extension; a
        # folder os.walk cannot read is skipped without a word.
        found = {root for root, dirs, files in os.walk(site)
                 if any(n.lower().endswith(".pyd") for n in dirs + files)}
        out.append(["", sorted(os.fsencode(p).hex() for p in found)])
    except Exception as e:
        out.append([type(e).__name__, os.fsencode(str(e)).hex()])
print(json.dumps(out))
)";
  nlohmann::json input = nlohmann::json::array();
  for (const fs::path& site : sites) input.push_back(hex(site.native()));
  return nlohmann::json::parse(velmora::testing::run_python_oracle(script, input.dump()));
}

// Trees the walk meets in the field: it finds and skips exactly what a walk
// of os.walk's kind (links to folders not entered, folders it may not read
// passed over silently) finds and skips.
TEST(NativeExtensionDirectories, SkipsWhatPythonsWalkSkips) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path& site)> build;
  };
  const Case cases[] = {
      {"site-packages is a file", [](const fs::path& site) { std::ofstream(site) << "x"; }},
      {"a folder name that is not UTF-8",
       [](const fs::path& site) {
         fs::create_directories(site / "\xff\xfe" / "ok");
         std::ofstream(site / "\xff\xfe" / "m.pyd");
         std::ofstream(site / "\xff\xfe" / "ok" / "n\xe9.pyd");
       }},
      {"a path beyond the system's limit, an extension at its end",
       [](const fs::path& site) {
         fs::create_directories(site / "short");
         std::ofstream(site / "short" / "s.pyd");
         make_deep_chain(site, "x.pyd");
       }},
      {"a path beyond the system's limit, no extension in it",
       [](const fs::path& site) {
         fs::create_directories(site);
         make_deep_chain(site, nullptr);
       }},
      {"a dangling link named like an extension",
       [](const fs::path& site) {
         fs::create_directories(site / "d");
         fs::create_symlink("missing", site / "d" / "x.pyd");
       }},
      {"a link loop",
       [](const fs::path& site) {
         fs::create_directories(site);
         fs::create_directory_symlink("loop", site / "loop");
         std::ofstream(site / "m.pyd");
       }},
      {"site-packages through a link",
       [](const fs::path& site) {
         fs::create_directories(site.parent_path() / "real" / "pkg");
         std::ofstream(site.parent_path() / "real" / "pkg" / "p.pyd");
         fs::create_directory_symlink("real", site);
       }},
  };
  std::vector<fs::path> sites;
  for (const Case& c : cases) {
    // Each case gets a base folder named by its index, so sites[i] stays paired with cases[i] and
    // with expected[i].
    const fs::path base = dir / std::to_string(sites.size());
    fs::create_directories(base);
    sites.push_back(base / "site-packages");
    c.build(sites.back());
  }
  // One oracle run covers every site.
  const nlohmann::json expected = python_walks(sites);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    nlohmann::json actual;
    try {
      std::vector<std::string> found;
      for (const fs::path& directory : native_extension_directories(sites[i])) {
        found.push_back(hex(directory.native()));
      }
      // The oracle sorts its hex texts, so ours are sorted the same way before comparing.
      std::sort(found.begin(), found.end());
      actual = nlohmann::json::array({"", found});
    } catch (const common::Error& error) {
      // A failure must match the Python exception's type name and message bytes.
      actual = nlohmann::json::array({error.kind(), hex(error.what())});
    }
    EXPECT_EQ(actual, expected[i]);
  }
  for (const fs::path& site : sites) {
    const int fd = open(site.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(fd);
    close(fd);
  }
}

#endif

TEST(NativeExtensionDirectories, EmptyTreeGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(native_extension_directories(dir.path()).empty());
}

TEST(RuntimeLayout, RuntimeDirIsTheSecondAncestorOfTheResolvedModelDir) {
  TempDir dir;
  // The root is canonical so that expectations match resolved paths even when the temporary folder
  // is reached through a link.
  const fs::path root = fs::canonical(dir.path()) / "R";
  fs::create_directories(root / "models" / "index");
  fs::create_directories(dir / "other" / "models");
  VELMORA_SYMLINK_OR_SKIP(create_directory_symlink, root / "models" / "index",
                          dir / "other" / "models" / "link");
  // A link whose target is still to be made leads there all the same.
  fs::create_symlink(root / "models" / "not-yet-made", dir / "other" / "models" / "dangling");
  // The relative link resolves against dir/other/models to root/models/gone/away. The ".." in the
  // last case then gives root/models/gone, whose second ancestor is root.
  fs::create_symlink("../../R/models/gone/away", dir / "other" / "models" / "relative");
  struct Case {
    fs::path model_dir;
    fs::path runtime_dir;
  };
  // A trailing slash, an x/.. detour and a folder not yet made all still yield root as the second
  // ancestor.
  const Case cases[] = {
      {root / "models" / "index", root},
      {common::path_from_text(common::path_text(root / "models" / "index") + "/"), root},
      {root / "models" / "x" / ".." / "index", root},
      {root / "models" / "not-yet", root},
      {dir / "other" / "models" / "link", root},  // links resolved first
      {dir / "other" / "models" / "dangling", root},
      {dir / "other" / "models" / "relative" / "..", root},
  };
  for (const Case& c : cases) {
    const RuntimeLayout layout = runtime_layout(c.model_dir);
    EXPECT_EQ(layout.runtime_dir, c.runtime_dir) << c.model_dir;
    EXPECT_EQ(layout.env_dir, c.runtime_dir / "envs" / "windows" / "index-tts1") << c.model_dir;
    EXPECT_EQ(layout.site_packages, layout.env_dir / "Lib" / "site-packages");
    EXPECT_EQ(layout.python_home, c.runtime_dir / "tools" / "python310");
  }
  // A relative model folder resolves against the current directory, so cwd/models/index gives cwd.
  const RuntimeLayout relative = runtime_layout("models/index");
  EXPECT_EQ(relative.runtime_dir, fs::weakly_canonical(fs::current_path()));

  // "/model" has "/" as its only ancestor and "/" has none, so a second ancestor is missing and
  // both throw.
  for (const char* shallow : {"/model", "/"}) {
    EXPECT_THROW(runtime_layout(shallow), IndexError) << shallow;
  }
}

// On Windows the folders take their on-disk spelling, as Python's resolve()
// gives it, so module search path entries are the texts Python computes and a
// request in another letter case adds no second entry for the same folder.
TEST(RuntimeLayout, WindowsFoldersTakeTheirOnDiskSpelling) {
#ifndef _WIN32
  GTEST_SKIP() << "a POSIX name has one spelling";
#else
  TempDir dir;
  fs::create_directories(dir / "Runtime" / "Models" / "Index");
  // The expected root takes its on-disk spelling, whatever case the given text uses.
  const std::string root = common::resolve_windows_path(common::path_text(dir.path()));
  const std::string given = common::path_text(dir.path());
  for (const std::string& model_dir :
       {given + "\\runtime\\models\\index", given + "/RUNTIME/models/INDEX/",
        given + "\\runtime\\models\\not-yet"}) {
    SCOPED_TRACE(model_dir);
    const RuntimeLayout layout = runtime_layout(common::path_from_text(model_dir));
    EXPECT_EQ(common::path_text(layout.runtime_dir), root + "\\Runtime");
    EXPECT_EQ(
        texts(module_path_candidates(layout)),
        (std::vector<std::string>{
            root + "\\Runtime\\tools\\python310\\Lib", root + "\\Runtime\\tools\\python310\\DLLs",
            root + "\\Runtime\\envs\\windows\\index-tts1\\Lib\\site-packages"}));
  }
#endif
}

TEST(RuntimeLayout, CandidatesInTheirFixedOrder) {
  TempDir dir;
  const RuntimeLayout layout = runtime_layout(dir / "R" / "models" / "index");
  const fs::path home = layout.python_home;
  const fs::path site = layout.site_packages;
  EXPECT_EQ(module_path_candidates(layout),
            (std::vector<fs::path>{home / "Lib", home / "DLLs", site}));
  const std::vector<fs::path> fixed{home,
                                    home / "DLLs",
                                    layout.env_dir / "Scripts",
                                    site,
                                    site / "torch" / "lib",
                                    site / "torchaudio" / "lib",
                                    site / "tokenizers"};
  // No site-packages: no walk, only the seven.
  EXPECT_EQ(dll_candidates(layout), fixed);
  fs::create_directories(site / "tokenizers");
  // An extension in tokenizers makes the walk report that folder.
  dir.write(common::path_text((site / "tokenizers" / "t.pyd").lexically_relative(dir.path())), "");
  std::vector<fs::path> with_walk = fixed;
  with_walk.push_back(site / "tokenizers");  // listed again after the fixed seven
  EXPECT_EQ(dll_candidates(layout), with_walk);
}

TEST(PythonLower, EveryCodePointAsPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::u32string all;
  // Surrogates 0xD800 to 0xDFFF are left out since UTF-8 cannot encode them, leaving 1,112,063
  // code points.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  std::u32string ours;
  // Each code point is lowered on its own, as the oracle does with c.lower(), since one character
  // may lower to several.
  for (const char32_t c : all) ours += common::python_lower(std::u32string(1, c));
  const std::string script = R"(import sys
text = open(sys.argv[1], encoding="utf-8", newline="").read()
sys.stdout.buffer.write("".join(c.lower() for c in text).encode("utf-8"))
)";
  const std::string expected =
      velmora::testing::run_python_oracle(script, common::encode_utf8(all));
  EXPECT_TRUE(common::encode_utf8(ours) == expected);
  // U+0130 lowers to two code points, 'i' followed by U+0307, so the result is longer than the
  // input.
  EXPECT_EQ(common::python_lower(U"A-\u00c4\u0130Z"), U"a-\u00e4i\u0307z");
}

}  // namespace
}  // namespace velmora::parlance_runner
