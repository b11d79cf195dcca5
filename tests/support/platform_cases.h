#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"

namespace velmora::testing {

// A path as OSError quotes it, through Python's repr: the backslashes of a
// Windows path come out doubled.
inline std::string repr_path(const std::filesystem::path& path) {
  return common::python_repr(common::Json(common::path_text(path)));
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
