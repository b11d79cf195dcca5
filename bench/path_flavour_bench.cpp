// Comparing Windows paths as a serve session does for every job (the repo
// and model folders of the loaded runtime against the request's): ASCII
// paths that differ in letter case, and paths with Greek and Cyrillic names,
// whose parts go through the full str.lower() with its final-sigma rule.
#include <benchmark/benchmark.h>

#include <string>

#include "src/common/path_flavour.h"

namespace {

using velmora::common::PathFlavour;

void paths_equal_windows(benchmark::State& state, const std::string& a, const std::string& b) {
  for (auto _ : state) {
    bool equal = velmora::common::paths_equal(a, b, PathFlavour::windows);
    benchmark::DoNotOptimize(equal);
  }
}

// Folders named "ΟΔΟΣ" and "Модели", upper case against lower case.
const std::string NON_ASCII_UPPER =
    "C:\\Users\\\xce\x9f\xce\x94\xce\x9f\xce\xa3\\"
    "\xd0\x9c\xd0\x9e\xd0\x94\xd0\x95\xd0\x9b\xd0\x98\\cosyvoice3";
const std::string NON_ASCII_LOWER =
    "c:/users/\xce\xbf\xce\xb4\xce\xbf\xcf\x82/"
    "\xd0\xbc\xd0\xbe\xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb8/CosyVoice3/";

BENCHMARK_CAPTURE(paths_equal_windows, same_text,
                  std::string("C:\\Velmora\\models\\cosyvoice3-0.5b"),
                  std::string("C:\\Velmora\\models\\cosyvoice3-0.5b"));
BENCHMARK_CAPTURE(paths_equal_windows, ascii_other_case,
                  std::string("C:\\Velmora\\Models\\CosyVoice3-0.5B"),
                  std::string("c:/velmora/models/cosyvoice3-0.5b/"));
BENCHMARK_CAPTURE(paths_equal_windows, non_ascii_other_case, NON_ASCII_UPPER, NON_ASCII_LOWER);

}  // namespace
