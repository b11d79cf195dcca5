// Reading request documents: a typical request and a 1 MB document (the
// 10,000-chunk report text), with our json.loads-compatible parser and, for
// reference, nlohmann's own parser on the same text; and requests holding
// 10,000 to 1,000,000 members no job reads, next to the processor seconds
// CPython's json.loads takes on the same bytes (counter json_loads_cpu_s).
#include <algorithm>
#include <benchmark/benchmark.h>

#include <exception>
#include <map>
#include <string>

#include "src/common/json_value.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "tests/support/python_oracle.h"

namespace {

using velmora::common::Json;

std::string typical_request() {
  return R"({
  "repo_dir": "C:\\Velmora\\runtime\\cosyvoice3",
  "model_dir": "C:\\Velmora\\models\\cosyvoice3-0.5b",
  "output_wav_path": "C:\\Users\\me\\Velmora\\out\\voice.wav",
  "output_lip16k_wav_path": "C:\\Users\\me\\Velmora\\out\\voice_lip16k.wav",
  "report_path": "C:\\Users\\me\\Velmora\\out\\report.json",
  "reference_audio_path": "C:\\Users\\me\\Velmora\\voices\\anna.wav",
  "text": "Hello there, this is a test of the synthesis with a few sentences. \u4e2d\u6587\u4e5f\u53ef\u4ee5\u3002",
  "model_id": "cosyvoice3-0.5b",
  "ffmpeg_exe": "C:\\Velmora\\tools\\ffmpeg.exe",
  "params": {"prompt_text": "Reference transcript.", "fp16": true, "speed": 1.0, "mode": "zero_shot"}
})";
}

std::string large_document() {
  Json timings = Json::array();
  Json texts = Json::array();
  for (int i = 1; i <= 10000; ++i) {
    texts.push_back("Chunk " + std::to_string(i) +
                    " of the target text, with a comma, and a stop.");
    timings.push_back(
        Json::object({{"index", i}, {"chars", 40 + i % 21}, {"elapsed_seconds", 0.123}}));
  }
  return velmora::common::dumps_indented(
      Json::object({{"synthesis_chunks", texts}, {"chunk_timings", timings}}));
}

void parse_with(benchmark::State& state, const std::string& text, bool library_parser) {
  for (auto _ : state) {
    Json value = library_parser ? Json::parse(text) : velmora::common::parse_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The typical request with `members` more keys, some given twice, as a
// hostile or careless writer might send it.
std::string request_with_members(int members) {
  std::string text = typical_request();
  text.pop_back();
  for (int i = 0; i < members; ++i) {
    text += ",\n  \"unused_" + std::to_string(i % (members - members / 10)) + "\": \"value " +
            std::to_string(i) + "\"";
  }
  return text + "}";
}

// Processor seconds json.loads takes on `text` as the product's reader
// decodes it, the best of five: processor time, as the benchmark's CPU
// column, since other work on the machine stretches wall-clock figures.
double json_loads_seconds(const std::string& text) {
  try {
    return std::stod(velmora::testing::run_python_oracle(
        "import json, sys, time, timeit\n"
        "b = open(sys.argv[1], 'rb').read()\n"
        "print(min(timeit.repeat(lambda: json.loads(b.decode('utf-8-sig')),\n"
        "                        number=1, repeat=5, timer=time.process_time)))\n",
        text));
  } catch (const std::exception&) {
    return -1.0;
  }
}

void load_request_with_members(benchmark::State& state) {
  static std::map<int, std::pair<std::string, double>> documents;
  const int members = static_cast<int>(state.range(0));
  auto& [text, loads_seconds] = documents[members];
  if (text.empty()) {
    text = request_with_members(members);
    loads_seconds = json_loads_seconds(text);
  }
  for (auto _ : state) {
    Json value = velmora::common::parse_request_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_loads_cpu_s"] = loads_seconds;
}

// The best run is shown too, as json.loads' figure is its best of five.
BENCHMARK(load_request_with_members)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) {
                          return *std::min_element(v.begin(), v.end());
                        })
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_with, typical_request, typical_request(), false);
BENCHMARK_CAPTURE(parse_with, typical_request_library_parser, typical_request(), true);
BENCHMARK_CAPTURE(parse_with, large_document, large_document(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_with, large_document_library_parser, large_document(), true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
