#include "src/common/file_status.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/common/files.h"
#include "tests/support/platform_cases.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

using velmora::testing::expect_same_file_cases;
using velmora::testing::SameFileCase;
using velmora::testing::TempDir;

// POSIX names are bytes: another letter case or a trailing dot or space is
// another file, which a job may write beside the first. (Windows, where they
// are one file, is tested in paths_windows_test.)
TEST(NamesSameFile, NamesStillToBeMadeCompareExactlyOnPosix) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows matches names ignoring letter case";
#else
  TempDir dir;
  const SameFileCase cases[] = {
      {"/out.wav", "/out.wav", true},
      {"/out.wav", "//out.wav", true},
      {"/out.wav", "/OUT.WAV", false},
      {"/out.wav", "/out.wav.", false},
      {"/out.wav", "/out.wav ", false},
      {"/\xd0\x93\xd0\x9e\xd0\x9b\xd0\x9e\xd0\xa1", "/\xd0\xb3\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81",
       false},
  };
  expect_same_file_cases(path_text(dir.path()), cases);
#endif
}

}  // namespace
}  // namespace velmora::common
