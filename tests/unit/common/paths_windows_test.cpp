// Paths on Windows itself: names matched as the file system matches them,
// folder chains made as Python's Path.mkdir makes them, and links and letter
// case resolved as Python's Path.resolve resolves them.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_resolve.h"
#include "src/common/python_values.h"
#include "src/platform/error_text.h"
#include "tests/support/platform_cases.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::expect_same_file_cases;
using velmora::testing::repr_path;
using velmora::testing::SameFileCase;
using velmora::testing::TempDir;

// The folder's own spelling as the system resolves it, so that expectations
// do not depend on how the temporary folder's name was spelled to us.
std::string resolved_text(const fs::path& path) { return resolve_windows_path(path_text(path)); }

// What Python's OSError prints for the Windows error `code` on `filename`.
std::string win_error_text(DWORD code, const std::string& filename) {
  const std::error_code error(static_cast<int>(code), std::system_category());
  return "[WinError " + std::to_string(code) + "] " + platform::os_error_message(error) + ": " +
         python_repr(Json(filename));
}

TEST(NamesSameFileWindows, NamesStillToBeMadeMatchAsTheFileSystemMatchesThem) {
  TempDir dir;
  const std::string root = path_text(dir.path());
  const SameFileCase cases[] = {
      {"\\out.wav", "\\OUT.WAV", true},
      {"\\\xd0\x93\xd0\x9e\xd0\x9b\xd0\x9e\xd0\xa1.wav",
       "\\\xd0\xb3\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81.wav", true},  // ГОЛОС / голос
      {"\\out.wav", "\\out.wav.", true},
      {"\\out.wav", "\\out.wav ", true},
      {"\\out.wav", "\\out.wav. .", true},
      {"\\new\\out.wav", "\\NEW. \\Out.Wav", true},  // the folder does not exist either
      {"\\out.wav", "\\out.wa", false},
      {"\\out.wav", "\\out.wav.x", false},
      {"\\a.wav", "\\b.wav", false},
  };
  expect_same_file_cases(root, cases);
  // Existing files keep being matched by their identity.
  dir.write("Report.json", "{}");
  EXPECT_TRUE(names_same_file(dir / "Report.json", path_from_text(root + "\\REPORT.JSON.")));
}

TEST(CreateDirectoriesWindows, MakesTheChainBelowAnyAnchor) {
  TempDir dir;
  const std::string root = path_text(dir.path());
  const std::string drive = path_text(dir.path().root_name());  // "C:"
  // A drive-relative name: the drive's current folder is the temporary one.
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_NO_THROW(common::create_directories(path_from_text(drive)));
  EXPECT_NO_THROW(common::create_directories(path_from_text(drive + "rel\\sub")));
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_directory(dir / "rel" / "sub"));

  const std::string extended = "\\\\?\\" + root + "\\newdir\\a";
  EXPECT_NO_THROW(common::create_directories(path_from_text(extended)));
  EXPECT_TRUE(fs::is_directory(dir / "newdir" / "a"));
  EXPECT_NO_THROW(common::create_directories(path_from_text(extended)));
  EXPECT_NO_THROW(common::create_directories(path_from_text(root + "/mixed//seps/./x/")));
  EXPECT_TRUE(fs::is_directory(dir / "mixed" / "seps" / "x"));
}

// Failures name the folder Python's Path.mkdir names, with the Windows error
// as Python prints it: "[WinError N] <system text>: '<folder>'".
TEST(CreateDirectoriesWindows, FailuresReadAsPythonsWinErrors) {
  TempDir dir;
  const std::string root = path_text(dir.path());
  const fs::path file = dir.write("file.txt", "x");
  struct Case {
    std::string dir;
    DWORD code;
    std::string named;
    const char* kind;
  };
  const Case cases[] = {
      // The file is found in the way when its own creation is tried.
      {root + "\\file.txt\\sub", ERROR_ALREADY_EXISTS, root + "\\file.txt", "FileExistsError"},
      {root + "\\file.txt", ERROR_ALREADY_EXISTS, root + "\\file.txt", "FileExistsError"},
      {root + "\\a<b\\c", ERROR_INVALID_NAME, root + "\\a<b\\c", "OSError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    try {
      common::create_directories(path_from_text(c.dir));
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(std::string(error.what()), win_error_text(c.code, c.named));
      EXPECT_STREQ(error.kind(), c.kind);
    }
  }
  EXPECT_EQ(velmora::testing::read_bytes(file), "x");
}

TEST(ResolveNativePath, GivesTheOnDiskSpellingAndKeepsMissingNamesAsGiven) {
  TempDir dir;
  fs::create_directories(dir / "Models" / "Index");
  const std::string root = resolved_text(dir.path());
  ASSERT_FALSE(root.starts_with("\\\\?\\")) << root;
  const std::string given = path_text(dir.path());
  struct Case {
    std::string text;
    std::string resolved;
  };
  const Case cases[] = {
      {given + "\\models\\index", root + "\\Models\\Index"},
      {given + "/MODELS/./index/", root + "\\Models\\Index"},
      {given + "\\models\\x\\..\\index", root + "\\Models\\Index"},
      {given + "\\models\\index\\Missing\\deeper", root + "\\Models\\Index\\Missing\\deeper"},
      {given + "\\absent", root + "\\absent"},
      {"\\\\?\\" + given + "\\models\\index", "\\\\?\\" + root + "\\Models\\Index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_windows_path(c.text), c.resolved);
  }
  // Relative names are taken against the current folder.
  const fs::path saved = fs::current_path();
  fs::current_path(dir / "Models");
  const auto relative = resolve_windows_path("index");
  fs::current_path(saved);
  EXPECT_EQ(relative, root + "\\Models\\Index");
}

}  // namespace
}  // namespace velmora::common
