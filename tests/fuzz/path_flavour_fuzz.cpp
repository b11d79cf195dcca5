// Path normal forms, POSIX and Windows: normalising twice changes nothing,
// a path equals its normal form, and the parent and a join are normal forms
// too. Any bytes are a path text; invalid UTF-8 included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/path_flavour.h"
#include "tests/fuzz/fuzz_check.h"

namespace common = velmora::common;
using common::PathFlavour;

namespace {

bool is_normal(std::string_view text, PathFlavour flavour) {
  return common::normalize_path(text, flavour) == text;
}

void check_flavour(std::string_view text, std::string_view other, PathFlavour flavour) {
  const std::string normal = common::normalize_path(text, flavour);
  FUZZ_CHECK(!normal.empty());
  FUZZ_CHECK(is_normal(normal, flavour));
  FUZZ_CHECK(common::paths_equal(text, normal, flavour));
  FUZZ_CHECK(common::paths_equal(normal, text, flavour));
  if (flavour == PathFlavour::windows) FUZZ_CHECK(normal.find('/') == std::string::npos);

  const std::string parent = common::parent_path(text, flavour);
  FUZZ_CHECK(is_normal(parent, flavour));
  FUZZ_CHECK(parent == common::parent_path(normal, flavour));
  // The parent of an anchor or "." is itself; otherwise it is shorter.
  FUZZ_CHECK(parent == normal || parent.size() < normal.size() || parent == ".");

  const std::string joined = common::join_path(text, other, flavour);
  FUZZ_CHECK(is_normal(joined, flavour));
  FUZZ_CHECK(joined == common::join_path(normal, common::normalize_path(other, flavour), flavour));
}

}  // namespace

// The input is a path, optionally followed by a NUL and a second path that
// is joined onto it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view other = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  check_flavour(text, other, PathFlavour::posix);
  check_flavour(text, other, PathFlavour::windows);
  return 0;
}
