#include "src/common/file_status.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/common/files.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

using velmora::testing::TempDir;

// POSIX names are bytes: another letter case or a trailing dot or space is
// another file, which a job may write beside the first. (Windows, where they
// are one file, is tested in paths_windows_test.)
TEST(NamesSameFile, NamesStillToBeMadeCompareExactlyOnPosix) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows matches names ignoring letter case";
#else
  TempDir dir;
  const std::string root = path_text(dir.path());
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/out.wav", "/out.wav", true},
      {"/out.wav", "//out.wav", true},
      {"/out.wav", "/OUT.WAV", false},
      {"/out.wav", "/out.wav.", false},
      {"/out.wav", "/out.wav ", false},
      {"/\xd0\x93\xd0\x9e\xd0\x9b\xd0\x9e\xd0\xa1", "/\xd0\xb3\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(names_same_file(path_from_text(root + c.a), path_from_text(root + c.b)), c.same);
  }
#endif
}

}  // namespace
}  // namespace velmora::common
