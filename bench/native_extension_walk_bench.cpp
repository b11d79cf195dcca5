// The walk for native extension modules over a site-packages the size of a
// real IndexTTS1 environment: 100,000 files in 10,000 directories, about
// 1,000 of them holding a ".pyd". Measured beside what the same walk costs
// in Python, sorted({p.parent for p in Path(site).rglob("*.pyd")}), timed by
// the interpreter itself so its start-up is not counted.
#include <benchmark/benchmark.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include "src/parlance_runner/runtime_paths.h"
#include "tests/support/python_oracle.h"

namespace {

namespace fs = std::filesystem;

constexpr int TOP_DIRS = 100;
constexpr int SUB_DIRS = 100;  // per top directory: 10,000 in all
constexpr int FILES_PER_DIR = 10;

// The generated tree, made once per run and removed at exit.
class SitePackages {
 public:
  SitePackages() {
    char pattern[] = "/tmp/velmora-walk-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    site_ = root_ / "Lib" / "site-packages";
    for (int top = 0; top < TOP_DIRS; ++top) {
      for (int sub = 0; sub < SUB_DIRS; ++sub) {
        const fs::path dir =
            site_ / ("pkg_" + std::to_string(top)) / ("mod_" + std::to_string(sub));
        fs::create_directories(dir);
        const bool extension = (top * SUB_DIRS + sub) % 10 == 0;
        for (int file = 0; file < FILES_PER_DIR; ++file) {
          const std::string name = "file_" + std::to_string(file) +
                                   (extension && file == 0 ? ".cp310-win_amd64.pyd" : ".py");
          std::ofstream(dir / name).put('\n');
        }
      }
    }
  }
  ~SitePackages() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& site() const { return site_; }

 private:
  fs::path root_;
  fs::path site_;
};

const SitePackages& tree() {
  static const SitePackages generated;
  return generated;
}

// Processor seconds of the whole process so far, every thread counted.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Besides the wall time, "cpu_ms" gives the processor time one walk takes
// (user and system, all threads): on a machine other work keeps busy it
// compares the two walks better than the wall time does.
void BM_NativeExtensionWalk(benchmark::State& state) {
  const fs::path& site = tree().site();
  std::size_t found = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    found = velmora::parlance_runner::native_extension_directories(site).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["cpu_ms"] =
      1000 * (process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["directories"] = static_cast<double>(found);
}
BENCHMARK(BM_NativeExtensionWalk)->Unit(benchmark::kMillisecond);

void BM_PythonRglobWalk(benchmark::State& state) {
  // The interpreter starts from an argument vector; the tree's path reaches
  // it in a file, so no quoting of it can go wrong.
  const std::string script =
      "import sys, time\n"
      "from pathlib import Path\n"
      "site = Path(open(sys.argv[1], encoding='utf-8').read())\n"
      "t, c = time.perf_counter(), time.process_time()\n"
      "r = sorted({p.parent for p in site.rglob('*.pyd')})\n"
      "print(time.perf_counter() - t, time.process_time() - c, len(r))\n";
  double found = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    double seconds = 0;
    double cpu = 0;
    std::istringstream printed;
    try {
      printed.str(velmora::testing::run_python_oracle(script, tree().site().string()));
    } catch (const std::exception&) {
    }
    if (!(printed >> seconds >> cpu >> found)) {
      state.SkipWithError("the Python walk did not report its time");
      return;
    }
    state.SetIterationTime(seconds);
    cpu_seconds += cpu;
  }
  state.counters["cpu_ms"] = 1000 * cpu_seconds / static_cast<double>(state.iterations());
  state.counters["directories"] = found;
}
BENCHMARK(BM_PythonRglobWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
