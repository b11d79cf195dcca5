/*
 * Checks resolve_path against CPython's Path.resolve on a temporary tree of dangling links, link
 * chains, relative and absolute targets, loops and ".." steps. All paths go to a Python oracle in
 * one batch. Each result, either a resolved path or an exception, must match by text, and C++
 * errors are compared by kind and message.
 */
#include "src/common/path_resolve.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// What Path(p).resolve() gives for each path of `paths`: ["", text] or
// [exception type, message].
nlohmann::json python_resolve(const std::vector<std::string>& paths) {
  // The script reads the JSON list from the file named in its first argument and prints a single
  // JSON array, so one Python process answers every path in order.
  const std::string script = R"(import json, sys
from pathlib import Path
out = []
for p in json.load(open(sys.argv[1])):
    try:
        out.append(["", str(Path(p).resolve())])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
)";
  return nlohmann::json::parse(
      velmora::testing::run_python_oracle(script, nlohmann::json(paths).dump()));
}

// Links whose targets do not exist, chains, relative targets, ".." after a
// link and loops, each resolved as CPython resolves it.
TEST(ResolvePath, AsPythonsPathResolve) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  // Canonical, so that a temporary folder reached through a link does not make the two sides
  // disagree on the prefix.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "sub");
  // Skips the test where links cannot be made; this first link is the one that checks for that
  // support.
  VELMORA_SYMLINK_OR_SKIP(create_symlink, "missing/target", root / "dangling");
  fs::create_symlink("dangling", root / "chain");
  fs::create_symlink("chain", root / "chain2");
  fs::create_directory_symlink("real/sub", root / "relative");
  fs::create_directory_symlink(root / "real" / "sub", root / "absolute");
  fs::create_symlink(root / "nowhere" / "deep" / "file", root / "dangling_absolute");
  fs::create_symlink("../up/there", root / "real" / "escaping");
  fs::create_symlink("missing/target/", root / "dangling_slash");
  fs::create_symlink("loop_b", root / "loop_a");
  fs::create_symlink("loop_a", root / "loop_b");
  fs::create_symlink("self", root / "self");
  fs::create_symlink(".", root / "here");
  const char* relative[] = {
      "dangling",
      "chain",
      "chain2",
      "chain2/x/../y",
      "relative",
      "relative/..",
      "relative/../x",
      "relative/missing/../y",
      "absolute/../z",
      "dangling/..",
      "dangling/../z",
      "dangling_absolute",
      "dangling_absolute/../../q",
      "dangling_slash",
      "real/escaping",
      "real/escaping/more",
      "x/../relative",
      "here/here/here/real",
      "real/../../../../../../../../../../../../q",
      "loop_a",
      "loop_a/x",
      "self/../a",
      "real/./sub//",
  };
  std::vector<std::string> paths;
  // The joined path gives absolute text, so both sides resolve exactly the same string.
  for (const char* path : relative) paths.push_back(path_text(root / path));
  paths.push_back("no-such-folder/../x");  // relative: against the working folder
  const nlohmann::json expected = python_resolve(paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    // An empty kind means Python resolved the path; otherwise it holds the exception type's name.
    const std::string kind = expected[i][0];
    try {
      const fs::path resolved = resolve_path(path_from_text(paths[i]));
      EXPECT_EQ(kind, "");
      EXPECT_EQ(path_text(resolved), expected[i][1].get<std::string>());
    } catch (const Error& error) {
      EXPECT_EQ(kind, error.kind());
      EXPECT_EQ(std::string(error.what()), expected[i][1].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace velmora::common
