// Whole-process costs of cadence_runner, each beside its Python baseline
// measured in the same run:
// - --help and a rejected (non-object) request, which must never start Python,
//   beside `/usr/bin/python3 -c pass`;
// - a 10-chunk job with an instant stand-in model and no ffmpeg, minus
//   `/usr/bin/python3 -c "import torch, torchaudio"` run just before it: the
//   difference is the runner's own overhead (the stand-in's work included).
// Run with --benchmark_repetitions and read the medians.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "tests/support/wav_bytes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::common::Json;

const std::string RUNNER = std::string(VELMORA_BINARY_DIR) + "/bin/cadence_runner";
const fs::path WORK = fs::temp_directory_path() / "velmora-process-bench";

// Runs `argv` with its output discarded; returns wall seconds.
double run_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(end - start).count();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The 10-chunk job: the stand-in's inference is instant, nothing is logged.
fs::path ten_chunk_request() {
  fs::create_directories(WORK / "model");
  Json pieces = Json::array();
  for (int i = 1; i <= 10; ++i) {
    pieces.push_back("This is synthesis chunk number " + std::to_string(i) + " of the bench!");
  }
  write_file(WORK / "model" / "standin.json",
             Json({{"split_pieces", pieces}, {"seconds_per_item", 0.01}, {"log", nullptr}}).dump());
  write_file(WORK / "reference.wav",
             velmora::testing::pcm16_wav(16000, 1, std::string(16000, '\0')));
  const fs::path out = WORK / "out";
  Json request = {
      {"repo_dir", std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/standins/cosyvoice3"},
      {"model_dir", (WORK / "model").string()},
      {"output_wav_path", (out / "voice.wav").string()},
      {"output_lip16k_wav_path", (out / "voice_lip16k.wav").string()},
      {"report_path", (out / "report.json").string()},
      {"reference_audio_path", (WORK / "reference.wav").string()},
      {"text", "ten chunks"},
      {"model_id", "bench"},
      {"params", {{"prompt_text", "Bench reference."}}}};
  write_file(WORK / "request.json", request.dump());
  write_file(WORK / "list.json", "[1, 2, 3]");
  return WORK / "request.json";
}

void time_process(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) state.SetIterationTime(run_seconds(argv));
}

void BM_RunnerHelp(benchmark::State& state) { time_process(state, {RUNNER, "--help"}); }
void BM_RunnerRejectsNonObjectRequest(benchmark::State& state) {
  ten_chunk_request();
  time_process(state, {RUNNER, "--request", (WORK / "list.json").string()});
}
void BM_PythonPass(benchmark::State& state) { time_process(state, {VELMORA_PYTHON, "-c", "pass"}); }
// Each iteration runs the baseline and the job back to back, so that machine
// noise hits both sides alike; the time column is the job, `overhead_ms` the
// mean of job minus baseline (read its median over repetitions). Two
// baselines: the python3 program, and the same imports in an interpreter
// embedded as the runner embeds it (libpython as a shared library runs
// Python code slower than the python3 program, which has it linked in).
void job_overhead(benchmark::State& state, const std::vector<std::string>& baseline) {
  const std::vector<std::string> job = {RUNNER, "--request", ten_chunk_request().string()};
  double difference_total = 0;
  double baseline_total = 0;
  for (auto _ : state) {
    const double base = run_seconds(baseline);
    const double whole = run_seconds(job);
    baseline_total += base;
    difference_total += whole - base;
    state.SetIterationTime(whole);
  }
  state.counters["baseline_ms"] = 1000 * baseline_total / state.iterations();
  state.counters["overhead_ms"] = 1000 * difference_total / state.iterations();
}

void BM_RunnerTenChunkJobOverPython(benchmark::State& state) {
  job_overhead(state, {VELMORA_PYTHON, "-c", "import torch, torchaudio"});
}
void BM_RunnerTenChunkJobOverEmbeddedPython(benchmark::State& state) {
  job_overhead(state, {std::string(VELMORA_BINARY_DIR) + "/bench/embedded_import"});
}

}  // namespace

BENCHMARK(BM_RunnerHelp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RunnerRejectsNonObjectRequest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_PythonPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RunnerTenChunkJobOverPython)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_RunnerTenChunkJobOverEmbeddedPython)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
