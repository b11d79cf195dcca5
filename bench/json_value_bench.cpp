// Reading request documents: a typical request and a 1 MB document (the
// 10,000-chunk report text), with our json.loads-compatible parser and, for
// reference, nlohmann's own parser on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "src/common/json_value.h"
#include "src/common/report_writer.h"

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

BENCHMARK_CAPTURE(parse_with, typical_request, typical_request(), false);
BENCHMARK_CAPTURE(parse_with, typical_request_library_parser, typical_request(), true);
BENCHMARK_CAPTURE(parse_with, large_document, large_document(), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_with, large_document_library_parser, large_document(), true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
