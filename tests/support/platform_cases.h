#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"

namespace velmora::testing {

// A path as OSError quotes it, through Python's repr: the backslashes of a
// Windows path come out doubled.
inline std::string repr_path(const std::filesystem::path& path) {
  return common::python_repr(common::Json(common::path_text(path)));
}

// Two names below a folder, and whether names_same_file takes them for one
// file: the rows of a platform's table of name matches.
struct SameFileCase {
  const char* a;
  const char* b;
  bool same;
};

// Checks names_same_file on each row, both names joined to `root`, the text
// of a folder (names that do not exist yet are matched as the system would).
template <std::size_t N>
void expect_same_file_cases(const std::string& root, const SameFileCase (&cases)[N]) {
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(common::names_same_file(common::path_from_text(root + c.a),
                                      common::path_from_text(root + c.b)),
              c.same);
  }
}

}  // namespace velmora::testing

// Makes a symbolic link, or skips the test where none can be made: Windows
// without the privilege to create links, and wine, which has no links at all.
#define VELMORA_SYMLINK_OR_SKIP(make_link, target, link)                                \
  do {                                                                                  \
    std::error_code velmora_link_error;                                                 \
    std::filesystem::make_link((target), (link), velmora_link_error);                   \
    if (velmora_link_error) {                                                           \
      GTEST_SKIP() << "cannot create a symbolic link here: " << velmora_link_error.message(); \
    }                                                                                   \
  } while (false)
