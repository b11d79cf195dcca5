// Writing a report with 1,000 chunks (a long target text) and with 10,000 (a
// very long one). Text building alone, and the whole atomic file write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "src/common/report_writer.h"

namespace {

using velmora::common::Json;

// Chunk counts: each benchmark runs once per count.
void chunk_counts(benchmark::internal::Benchmark* bench) { bench->Arg(1000)->Arg(10000); }

// The report of a job with `chunks` synthesis chunks, laid out as the runner
// writes it.
Json report_with_chunks(int chunks) {
  Json texts = Json::array();
  Json timings = Json::array();
  for (int i = 1; i <= chunks; ++i) {
    texts.push_back("Chunk " + std::to_string(i) +
                    " of the target text, with a comma, and a stop.");
    timings.push_back(
        Json::object({{"index", i}, {"chars", 40 + i % 21}, {"elapsed_seconds", 0.123}}));
  }
  Json report = Json::object();
  report["project"] = "CosyVoice";
  report["model"] = "cosyvoice3-0.5b";
  report["mode"] = "zero_shot";
  report["chunk_count"] = chunks;
  report["synthesis_chunks"] = texts;
  report["chunk_timings"] = timings;
  report["runtime_reused"] = false;
  report["timings"] =
      Json::object({{"model_load_seconds", 12.345}, {"total_elapsed_seconds", 99.5}});
  report["elapsed_seconds"] = 101.25;
  return report;
}

// Only the chunk_timings array, as the target figure is stated for it.
Json timings_only(int chunks) {
  Json timings = Json::array();
  for (int i = 1; i <= chunks; ++i) {
    timings.push_back(
        Json::object({{"index", i}, {"chars", 40 + i % 21}, {"elapsed_seconds", 0.123}}));
  }
  return Json::object({{"chunk_timings", timings}});
}

// Building the report text alone.
void dumps_repeatedly(benchmark::State& state, const Json& report) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = velmora::common::dumps_indented(report, "\n");
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DumpsChunkTimings(benchmark::State& state) {
  dumps_repeatedly(state, timings_only(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DumpsChunkTimings)->Apply(chunk_counts)->Unit(benchmark::kMicrosecond);

void BM_DumpsFullReport(benchmark::State& state) {
  dumps_repeatedly(state, report_with_chunks(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DumpsFullReport)->Apply(chunk_counts)->Unit(benchmark::kMicrosecond);

// The whole atomic write of `report` into a fresh temporary folder.
void write_report_repeatedly(benchmark::State& state, const Json& report) {
  std::random_device seed;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(seed()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    velmora::common::write_report(dir / "report.json", report);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations()) *
      static_cast<std::int64_t>(std::filesystem::file_size(dir / "report.json")));
  std::filesystem::remove_all(dir);
}

void BM_WriteChunkTimingsReport(benchmark::State& state) {
  write_report_repeatedly(state, timings_only(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_WriteChunkTimingsReport)->Apply(chunk_counts)->Unit(benchmark::kMicrosecond);

void BM_WriteReport(benchmark::State& state) {
  write_report_repeatedly(state, report_with_chunks(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_WriteReport)->Apply(chunk_counts)->Unit(benchmark::kMicrosecond);

}  // namespace
