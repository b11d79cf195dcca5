// The platform answers with error codes and plain values, never with the
// library's exceptions: what is absent is an empty answer with no error, and
// only a real failure carries the system's code. Runs on both systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "src/platform/directory_walk.h"
#include "src/platform/error_text.h"
#include "src/platform/native_files.h"
#include "src/platform/folders.h"
#include "src/platform/signals.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Paths where nothing is, as Python's Path.exists() sees them.
struct Absent {
  const char* name;
  fs::path (*path)(const TempDir& dir);
};

const Absent ABSENT[] = {
    {"a missing file", [](const TempDir& dir) { return dir / "missing.wav"; }},
    {"below a missing folder", [](const TempDir& dir) { return dir / "missing" / "a.wav"; }},
    {"below a file", [](const TempDir& dir) { return dir.write("file", "x") / "a.wav"; }},
};

TEST(PlatformErrorCodes, NothingThereIsAnEmptyAnswerWithoutAnError) {
  for (const Absent& c : ABSENT) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.path(dir);
    std::error_code error = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(file_identity(path, error).has_value());
    EXPECT_FALSE(error) << error.message();
    error = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(native_is_directory(path, error));
    EXPECT_FALSE(error) << error.message();
  }
}

TEST(PlatformErrorCodes, ExistingEntriesAreToldApart) {
  TempDir dir;
  const fs::path file = dir.write("a.wav", "abc");
  std::error_code error;
  const auto identity = file_identity(file, error);
  ASSERT_TRUE(identity.has_value()) << error.message();
  EXPECT_EQ(identity->size, 3U);
  EXPECT_TRUE(native_is_directory(dir.path(), error));
  EXPECT_FALSE(native_is_directory(file, error));
  EXPECT_FALSE(error);
}

// Failures come back as the system's codes, which Python's numbers and texts
// are made from.
TEST(PlatformErrorCodes, FailuresCarryTheSystemsCode) {
  TempDir dir;
  const std::error_code exists = make_native_directory(dir.path());
  EXPECT_EQ(posix_error_number(exists), EEXIST) << os_error_message(exists);
  EXPECT_FALSE(os_error_message(exists).empty());
  const std::error_code missing = make_native_directory(dir / "missing" / "deeper");
  EXPECT_EQ(posix_error_number(missing), ENOENT) << os_error_message(missing);
  EXPECT_FALSE(make_native_directory(dir / "fresh"));

  std::error_code error;
  EXPECT_EQ(read_named_pipe(dir / "missing", error), "");
  EXPECT_EQ(posix_error_number(error), ENOENT) << os_error_message(error);
}

TEST(PlatformErrorCodes, DirectoryWalkFindsTheFoldersHoldingWantedNames) {
  TempDir dir;
  fs::create_directories(dir / "pkg" / "sub");
  dir.write("pkg/sub/x.pyd", "");
  dir.write("pkg/y.py", "");
  dir.write("top.pyd", "");
  DirectoryWalkFailure failure;
  const auto wanted = [](std::string_view name) { return name.ends_with(".pyd"); };
  const auto found = find_directories_holding(dir.path(), wanted, failure);
  EXPECT_FALSE(failure.error) << failure.path;
  EXPECT_EQ(found.size(), 2U);
  EXPECT_EQ(found.count(native_path_text(dir.path())), 1U);
  EXPECT_EQ(found.count(native_path_text(dir / "pkg" / "sub")), 1U);
  // A root that is no folder holds nothing, and is no failure.
  EXPECT_TRUE(find_directories_holding(dir / "top.pyd", wanted, failure).empty());
  EXPECT_FALSE(failure.error);
}

}  // namespace
}  // namespace velmora::platform
