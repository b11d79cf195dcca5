#include "src/velmora_api/runners/cadence_runner/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_json.h"
#include "src/common/request_document.h"
#include "src/common/unicode_text.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_host.h"
#include "src/velmora_api/runners/cadence_runner/audio.h"
#include "src/velmora_api/runners/cadence_runner/audio_library.h"
#include "src/velmora_api/runners/cadence_runner/chunking.h"
#include "src/velmora_api/runners/cadence_runner/text_frontend.h"

namespace velmora::cadence_runner {
namespace {

using common::Json;
using common::path_from_text;
using model_host::Object;

// The request's path keys, read first: a missing one fails the job at once.
struct JobPaths {
  std::string repo_dir;
  std::string model_dir;
  std::string output_wav;
  std::string output_lip16k_wav;
  std::string report;
};

JobPaths read_job_paths(const Json& request) {
  auto path = [&](const char* key) {
    return common::request_path_text(common::require_key(request, key));
  };
  JobPaths paths;
  paths.repo_dir = path("repo_dir");
  paths.model_dir = path("model_dir");
  paths.output_wav = path("output_wav_path");
  paths.output_lip16k_wav = path("output_lip16k_wav_path");
  paths.report = path("report_path");
  return paths;
}

const Json& reference_audio_value(const Json& request) {
  const Json& value = common::optional_key(request, "reference_audio_path");
  if (!common::truth_value(value)) {
    throw common::ValueError("CosyVoice3 zero-shot synthesis requires reference_audio_path");
  }
  return value;
}

// request["ffmpeg_exe"]: absent when missing, null or empty.
std::optional<std::string> ffmpeg_exe(const Json& request) {
  const Json& value = common::optional_key(request, "ffmpeg_exe");
  if (!common::truth_value(value)) return std::nullopt;
  if (!value.is_string()) {
    throw common::TypeError("ffmpeg_exe must be a string, not " + common::python_type_name(value));
  }
  return value.get<std::string>();
}

// params.get(key) with a default for a missing key (a present null stays null).
Json param(const Json& params, const char* key, const Json& fallback) {
  const auto found = params.find(key);
  return found == params.end() ? fallback : *found;
}

// Audio work runs without the GIL; Ctrl+C still ends the wait on ffmpeg.
void run_audio_step(const std::function<void(const std::function<void()>&)>& step) {
  model_host::without_gil([&] { step(model_host::check_interrupts); });
}

std::string chars_text(std::u32string_view text) { return std::to_string(text.size()); }

}  // namespace

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int chunk_progress(std::size_t index, std::size_t count) {
  const double share =
      static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(1, count));
  // nearbyint rounds ties to even in the default rounding mode, as Python's round.
  return static_cast<int>(std::min(65.0, 44.0 + std::nearbyint(share * 21.0)));
}

std::shared_ptr<CosyVoice3Runtime> run_synthesis(const Json& request, double started,
                                                 std::shared_ptr<CosyVoice3Runtime> runtime,
                                                 const ProgressCallback& progress_callback) {
  StageTimer timer;
  const JobPaths paths = read_job_paths(request);
  common::create_directories(path_from_text(common::parent_path(paths.output_wav)));
  const Json& reference_audio = reference_audio_value(request);
  const Json params = common::params_object(common::optional_key(request, "params"));
  const bool fp16 = common::truth_value(param(params, "fp16", Json(true)));

  const bool runtime_reused =
      runtime != nullptr && runtime->matches(paths.repo_dir, paths.model_dir, fp16);
  if (runtime_reused) {
    emit_progress(progress_callback, 35, "CosyVoice3 runtime reused",
                  "CosyVoice3 model is already loaded in worker");
    timer.mark("import_runtime");
    timer.mark("model_load");
  } else {
    emit_progress(progress_callback, 33, "CosyVoice3 model loading",
                  "CosyVoice3 loading model_dir=" + paths.model_dir);
    runtime = std::make_shared<CosyVoice3Runtime>(paths.repo_dir, paths.model_dir, fp16, &timer);
    emit_progress(progress_callback, 36, "CosyVoice3 model loaded",
                  "CosyVoice3 model load completed");
  }
  const Object& cosyvoice = runtime->cosyvoice();

  const std::string prepared_reference =
      common::join_path(common::parent_path(paths.output_wav), "reference_prompt.wav");
  emit_progress(progress_callback, 38, "CosyVoice3 preparing reference audio",
                "CosyVoice3 normalizing prepared reference audio");
  const std::string reference_text = common::request_path_text(reference_audio);
  const std::optional<std::string> ffmpeg = ffmpeg_exe(request);
  run_audio_step([&](const auto& on_interrupt) {
    normalize_reference_audio(path_from_text(reference_text), path_from_text(prepared_reference),
                              ffmpeg, on_interrupt);
  });
  timer.mark("normalize_reference_audio");

  const bool text_frontend = common::truth_value(param(params, "text_frontend", Json(true)));
  const Json prompt_value = param(params, "prompt_text", Json(""));
  std::u32string prompt_text = prompt_text_for_cosyvoice3(common::decode_utf8(
      common::truth_value(prompt_value) ? common::text_form(prompt_value) : std::string()));
  emit_progress(progress_callback, 40, "CosyVoice3 normalizing prompt text",
                "CosyVoice3 prompt text chars=" + chars_text(prompt_text));
  prompt_text = normalize_prompt_text(cosyvoice, prompt_text, text_frontend);
  timer.mark("prompt_text_normalize");

  const double speed = common::to_double(param(params, "speed", Json(1.0)));
  const Json& text = common::require_key(request, "text");
  emit_progress(progress_callback, 42, "CosyVoice3 splitting target text",
                "CosyVoice3 target text chars=" +
                    std::to_string(common::code_point_count(common::text_form(text))));
  const std::vector<std::u32string> chunks =
      synthesis_text_chunks(cosyvoice, model_host::to_python(text), prompt_text, text_frontend);
  timer.mark("target_text_chunking");

  const Object prompt_object = Object::text(common::encode_utf8(prompt_text));
  const Object reference_object = Object::text(prepared_reference);
  std::vector<Object> chunk_audio;
  Json chunk_timings = Json::array();
  for (std::size_t i = 1; i <= chunks.size(); ++i) {
    const std::u32string& chunk = chunks[i - 1];
    const std::string n = std::to_string(chunks.size());
    emit_progress(progress_callback, chunk_progress(i, chunks.size()),
                  "CosyVoice3 inference chunk " + std::to_string(i) + "/" + n,
                  "CosyVoice3 inference chunk=" + std::to_string(i) + " total=" + n +
                      " chars=" + chars_text(chunk));
    const double chunk_started = timer.clock()();
    const Object items = cosyvoice.call_method(
        "inference_zero_shot",
        {Object::text(common::encode_utf8(chunk)), prompt_object, reference_object},
        {{"stream", Object::boolean(false)},
         {"speed", Object::real(speed)},
         {"text_frontend", Object::boolean(false)}});
    items.for_each([&](const Object& item) {
      chunk_audio.push_back(item.item("tts_speech").call_method("cpu"));
    });
    Json timing = Json::object();
    timing["index"] = i;
    timing["chars"] = chunk.size();
    timing["elapsed_seconds"] = common::round3(timer.clock()() - chunk_started);
    chunk_timings.push_back(std::move(timing));
  }
  timer.mark("inference_total");
  if (chunk_audio.empty()) throw common::Error("No audio generated");

  emit_progress(progress_callback, 66, "CosyVoice3 saving generated audio",
                "CosyVoice3 concatenating generated chunks");
  {
    // The chunk list is dropped before saving, so at most the chunks and the
    // joined audio are held at once.
    Object audio = runtime->torch().call_method("cat", {Object::list(chunk_audio)},
                                                {{"dim", Object::integer(1)}});
    chunk_audio.clear();
    runtime->torchaudio().call_method(
        "save", {Object::text(paths.output_wav), audio, cosyvoice.attr("sample_rate")});
  }
  timer.mark("concat_and_save_audio");

  emit_progress(progress_callback, 68, "CosyVoice3 normalizing output audio",
                "CosyVoice3 creating lip-sync 16k audio");
  run_audio_step([&](const auto& on_interrupt) {
    normalize_audio(path_from_text(paths.output_wav), path_from_text(paths.output_lip16k_wav),
                    ffmpeg, on_interrupt);
  });
  timer.mark("normalize_lip16k_audio");

  const AudioInfo info = read_audio_info(path_from_text(paths.output_wav), runtime->torchaudio());
  timer.mark("read_audio_info");
  if (info.sample_rate <= 0) {
    throw common::ValueError("Output WAV has an invalid sample rate " +
                             std::to_string(info.sample_rate) + ": " + paths.output_wav);
  }

  Json report = Json::object();
  report["project"] = "CosyVoice";
  report["model"] = common::require_key(request, "model_id");
  report["mode"] = param(params, "mode", Json("zero_shot"));
  report["target_text"] = text;
  report["reference_audio_path"] = common::text_form(reference_audio);
  report["prepared_reference_audio_path"] = prepared_reference;
  report["prompt_text"] = common::encode_utf8(prompt_text);
  report["chunk_count"] = chunks.size();
  Json synthesis_chunks = Json::array();
  for (const auto& chunk : chunks) synthesis_chunks.push_back(common::encode_utf8(chunk));
  report["synthesis_chunks"] = std::move(synthesis_chunks);
  report["chunk_timings"] = std::move(chunk_timings);
  report["runtime_reused"] = runtime_reused;
  report["timings"] = timer.snapshot();
  Json output = Json::object();
  output["name"] = "generated_voice";
  output["path"] = paths.output_wav;
  output["lip16k_path"] = paths.output_lip16k_wav;
  output["sample_rate"] = info.sample_rate;
  output["samples"] = info.num_frames;
  output["duration_seconds"] =
      common::round3(static_cast<double>(info.num_frames) / static_cast<double>(info.sample_rate));
  output["params"] = params;
  report["outputs"] = Json::array({std::move(output)});
  report["elapsed_seconds"] = common::round3(wall_clock_now() - started);
  common::write_report(path_from_text(paths.report), report);
  return runtime;
}

}  // namespace velmora::cadence_runner
