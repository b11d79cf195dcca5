// CPU time the runner spends while it runs a child (ffmpeg) with an interrupt
// check, as a job does: the reported time is this process's own CPU time
// (user + system, getrusage) over the child's life. /0 runs `sleep 0` (the
// cost of starting and reaping a child), /1 runs `sleep 1`: the difference is
// what one second of waiting costs, which a wait that blocks until the child
// ends or a signal comes keeps near zero (a wait that looked every 5 ms cost
// about 2 ms a second).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "src/common/child_process.h"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleChildWaitCpu(benchmark::State& state) {
  int checks = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    velmora::common::run_process({"sleep", std::to_string(state.range(0))}, [&] { ++checks; });
    state.SetIterationTime(cpu_seconds() - before);
  }
  state.counters["checks"] = benchmark::Counter(checks, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_IdleChildWaitCpu)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
