/*
 * Runs one CosyVoice3 zero-shot synthesis job from a JSON request and writes a JSON report of it.
 * The steps run in a fixed order: read the paths and params, load or reuse the model runtime,
 * normalize the reference audio and the prompt text, cut the target text into chunks, speak each
 * chunk, then join and save the audio, make a lip-sync copy and read its format back. One JobState
 * passes through every step, collecting the runtime, the texts and the StageTimer marks, and the
 * report is assembled from it. The prompt and chunking steps call the runtime's cosyvoice object,
 * so the runtime must be set before them. Progress rises from 33 to 68 across the steps.
 */
#include "src/velmora_api/runners/cadence_runner/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "src/runner_kit/audio.h"
#include "src/velmora_api/runners/cadence_runner/audio_library.h"
#include "src/velmora_api/runners/cadence_runner/chunking.h"
#include "src/velmora_api/runners/cadence_runner/text_frontend.h"

namespace velmora::cadence_runner {
namespace {

using common::Json;
using common::path_from_text;
using model_host::Object;
using runner_kit::AudioInfo;
using runner_kit::emit_progress;
using runner_kit::ProgressCallback;
using runner_kit::StageTimer;

// Everything one job reads from its request, in normal path form.
struct JobRequest {
  // Path texts from request_path_text; the parent of output_wav is also where the prepared
  // reference prompt is written.
  std::string repo_dir;
  std::string model_dir;
  std::string output_wav;
  std::string output_lip16k_wav;
  std::string report;
  // Kept as the raw request value: checked for truth, converted to a path when the reference is
  // prepared, and reported through text_form.
  Json reference_audio;
  Json params;
  // Part of the key that decides whether a loaded runtime can be reused.
  bool fp16 = true;
};

// What the job has made so far, for the report.
struct JobState {
  StageTimer timer;
  // Returned by run_synthesis, so the caller can pass it into the next job for reuse.
  std::shared_ptr<CosyVoice3Runtime> runtime;
  bool runtime_reused = false;
  std::string prepared_reference;
  // Set in prepare_reference and read again by make_lip_sync_copy, so both audio steps use the
  // same ffmpeg setting.
  std::optional<std::string> ffmpeg_exe;
  std::u32string prompt_text;
  std::vector<std::u32string> chunks;
  // One entry per spoken chunk, with a 1-based index.
  Json chunk_timings = Json::array();
};

// params.get(key) with a default for a missing key (a present null stays null).
Json param(const Json& params, const char* key, const Json& fallback) {
  const auto found = params.find(key);
  return found == params.end() ? fallback : *found;
}

// The path keys are read first, in order: a missing one fails the job at once.
JobRequest read_request(const Json& request) {
  auto path = [&](const char* key) {
    return common::request_path_text(common::require_key(request, key));
  };
  JobRequest job;
  job.repo_dir = path("repo_dir");
  job.model_dir = path("model_dir");
  job.output_wav = path("output_wav_path");
  job.output_lip16k_wav = path("output_lip16k_wav_path");
  job.report = path("report_path");
  return job;
}

// The reference is checked before params are read, so a falsy reference_audio_path fails the job
// even when params are malformed.
void read_reference_and_params(const Json& request, JobRequest& job) {
  job.reference_audio = common::optional_key(request, "reference_audio_path");
  if (!common::truth_value(job.reference_audio)) {
    throw common::ValueError("CosyVoice3 zero-shot synthesis requires reference_audio_path");
  }
  job.params = common::params_object(common::optional_key(request, "params"));
  // fp16 defaults to true only when the key is absent; a present false value turns it off.
  job.fp16 = common::truth_value(param(job.params, "fp16", Json(true)));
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

// Audio work runs without the GIL; Ctrl+C still ends a wait on ffmpeg.
void run_audio_step(const std::function<void(const std::function<void()>&)>& step) {
  // The step receives check_interrupts as its on_interrupt callback.
  model_host::without_gil([&] { step(model_host::check_interrupts); });
}

std::string count_text(std::size_t count) { return std::to_string(count); }

// Reuses `runtime` when it was loaded for this job's key, else loads a new one.
void reuse_or_load_runtime(const JobRequest& job, std::shared_ptr<CosyVoice3Runtime> runtime,
                           const ProgressCallback& progress, JobState& state) {
  // Reuse needs a runtime that was loaded with the same repo_dir, model_dir and fp16; any
  // difference loads a new one.
  state.runtime_reused =
      runtime != nullptr && runtime->matches(job.repo_dir, job.model_dir, job.fp16);
  if (state.runtime_reused) {
    emit_progress(progress, 35, "CosyVoice3 runtime reused",
                  "CosyVoice3 model is already loaded in worker");
    // Marks both load stages at once, so they appear in the timings even though nothing was
    // loaded.
    state.timer.mark("import_runtime");
    state.timer.mark("model_load");
    state.runtime = std::move(runtime);
    return;
  }
  emit_progress(progress, 33, "CosyVoice3 model loading",
                "CosyVoice3 loading model_dir=" + job.model_dir);
  // The timer is passed in so that loading can record its own stages.
  state.runtime =
      std::make_shared<CosyVoice3Runtime>(job.repo_dir, job.model_dir, job.fp16, &state.timer);
  emit_progress(progress, 36, "CosyVoice3 model loaded", "CosyVoice3 model load completed");
}

void prepare_reference(const Json& request, const JobRequest& job, const ProgressCallback& progress,
                       JobState& state) {
  // A fixed file name in the output folder, so jobs that share that folder overwrite each other's
  // prepared reference.
  state.prepared_reference =
      common::join_path(common::parent_path(job.output_wav), "reference_prompt.wav");
  emit_progress(progress, 38, "CosyVoice3 preparing reference audio",
                "CosyVoice3 normalizing prepared reference audio");
  // The reference path is converted before ffmpeg_exe is read, so a bad reference path is reported
  // ahead of a bad ffmpeg_exe type.
  const std::string reference = common::request_path_text(job.reference_audio);
  state.ffmpeg_exe = ffmpeg_exe(request);
  run_audio_step([&](const auto& on_interrupt) {
    runner_kit::normalize_reference_audio(path_from_text(reference), path_from_text(state.prepared_reference),
                              state.ffmpeg_exe, on_interrupt);
  });
  state.timer.mark("normalize_reference_audio");
}

void prepare_prompt_text(const JobRequest& job, bool text_frontend,
                         const ProgressCallback& progress, JobState& state) {
  // A falsy prompt_text becomes empty text; any other value is converted with text_form and then
  // decoded to code points.
  const Json given = param(job.params, "prompt_text", Json(""));
  state.prompt_text = prompt_text_for_cosyvoice3(
      common::decode_utf8(common::truth_value(given) ? common::text_form(given) : ""));
  emit_progress(progress, 40, "CosyVoice3 normalizing prompt text",
                "CosyVoice3 prompt text chars=" + count_text(state.prompt_text.size()));
  state.prompt_text =
      normalize_prompt_text(state.runtime->cosyvoice(), state.prompt_text, text_frontend);
  state.timer.mark("prompt_text_normalize");
}

void cut_target_text(const Json& text, bool text_frontend, const ProgressCallback& progress,
                     JobState& state) {
  emit_progress(progress, 42, "CosyVoice3 splitting target text",
                "CosyVoice3 target text chars=" +
                    count_text(common::code_point_count(common::text_form(text))));
  // The target text goes to the chunker as a Python object, with the already normalized prompt
  // text.
  state.chunks = synthesis_text_chunks(state.runtime->cosyvoice(), model_host::to_python(text),
                                       state.prompt_text, text_frontend);
  state.timer.mark("target_text_chunking");
}

// Speaks every chunk; each chunk's audio moves to main memory at once.
std::vector<Object> synthesize_chunks(double speed, const ProgressCallback& progress,
                                      JobState& state) {
  const Object& cosyvoice = state.runtime->cosyvoice();
  // The prompt and reference objects are built once and shared by every chunk call.
  const Object prompt = Object::text(common::encode_utf8(state.prompt_text));
  const Object reference = Object::text(state.prepared_reference);
  const std::string total = count_text(state.chunks.size());
  std::vector<Object> audio;
  // The index is 1-based, so the log messages and chunk_progress count chunks from 1.
  for (std::size_t i = 1; i <= state.chunks.size(); ++i) {
    const std::u32string& chunk = state.chunks[i - 1];
    emit_progress(progress, chunk_progress(i, state.chunks.size()),
                  "CosyVoice3 inference chunk " + count_text(i) + "/" + total,
                  "CosyVoice3 inference chunk=" + count_text(i) + " total=" + total +
                      " chars=" + count_text(chunk.size()));
    // clock() returns a callable; each chunk's elapsed time comes from two readings of it.
    const double chunk_started = state.timer.clock()();
    // The model's own text_frontend is turned off; the job's text_frontend flag was applied when
    // the prompt was normalized and the text was chunked.
    const Object items = cosyvoice.call_method(
        "inference_zero_shot", {Object::text(common::encode_utf8(chunk)), prompt, reference},
        {{"stream", Object::boolean(false)},
         {"speed", Object::real(speed)},
         {"text_frontend", Object::boolean(false)}});
    // A chunk may yield several items; each item's tts_speech is moved to the CPU and appended, so
    // the list can hold more entries than there are chunks.
    items.for_each(
        [&](const Object& item) { audio.push_back(item.item("tts_speech").call_method("cpu")); });
    state.chunk_timings.push_back(
        Json::object({{"index", i},
                      {"chars", chunk.size()},
                      {"elapsed_seconds", common::round3(state.timer.clock()() - chunk_started)}}));
  }
  state.timer.mark("inference_total");
  return audio;
}

// Joins the chunks along the time axis and writes the output WAV. The chunk
// list is dropped before saving, so at most the chunks and the joined audio
// are held at once.
void save_audio(std::vector<Object> chunk_audio, const JobRequest& job,
                const ProgressCallback& progress, JobState& state) {
  // Raised when no chunk produced any item, which includes the case of no chunks at all.
  if (chunk_audio.empty()) throw common::Error("No audio generated");
  emit_progress(progress, 66, "CosyVoice3 saving generated audio",
                "CosyVoice3 concatenating generated chunks");
  const CosyVoice3Runtime& runtime = *state.runtime;
  // Concatenates along dim 1, the time axis, keeping the order in which the chunks were spoken.
  const Object audio = runtime.torch().call_method("cat", {Object::list(chunk_audio)},
                                                   {{"dim", Object::integer(1)}});
  chunk_audio.clear();
  // Saved at the model's own sample_rate.
  runtime.torchaudio().call_method(
      "save", {Object::text(job.output_wav), audio, runtime.cosyvoice().attr("sample_rate")});
  state.timer.mark("concat_and_save_audio");
}

void make_lip_sync_copy(const JobRequest& job, const ProgressCallback& progress, JobState& state) {
  emit_progress(progress, 68, "CosyVoice3 normalizing output audio",
                "CosyVoice3 creating lip-sync 16k audio");
  run_audio_step([&](const auto& on_interrupt) {
    // The saved output WAV is the source, so this step must follow save_audio.
    runner_kit::normalize_audio(path_from_text(job.output_wav), path_from_text(job.output_lip16k_wav),
                    state.ffmpeg_exe, on_interrupt);
  });
  state.timer.mark("normalize_lip16k_audio");
}

// samples / sample_rate rounded to 3 decimals. A WAV header can claim any
// rate; 0 (or less) is refused rather than divided by.
double duration_seconds(const AudioInfo& info, const std::string& path) {
  if (info.sample_rate <= 0) {
    throw common::ValueError("Output WAV has an invalid sample rate " +
                             std::to_string(info.sample_rate) + ": " + path);
  }
  // For example, 48000 frames at 24000 Hz gives 2.0 seconds.
  return common::round3(static_cast<double>(info.num_frames) /
                        static_cast<double>(info.sample_rate));
}

Json output_entry(const JobRequest& job, const AudioInfo& info) {
  Json output = Json::object();
  output["name"] = "generated_voice";
  output["path"] = job.output_wav;
  output["lip16k_path"] = job.output_lip16k_wav;
  output["sample_rate"] = info.sample_rate;
  output["samples"] = info.num_frames;
  output["duration_seconds"] = duration_seconds(info, job.output_wav);
  output["params"] = job.params;
  return output;
}

// The report, member by member in the order the product reads it;
// elapsed_seconds is taken last.
Json assemble_report(const Json& request, const Json& text, const JobRequest& job,
                     const AudioInfo& info, double started, JobState& state) {
  Json report = Json::object();
  report["project"] = "CosyVoice";
  // model_id is only required at this point, so a request without it fails after the audio files
  // have already been written.
  report["model"] = common::require_key(request, "model_id");
  report["mode"] = param(job.params, "mode", Json("zero_shot"));
  report["target_text"] = text;
  // This is the reference as the request gave it, next to the path of the prepared copy.
  report["reference_audio_path"] = common::text_form(job.reference_audio);
  report["prepared_reference_audio_path"] = state.prepared_reference;
  report["prompt_text"] = common::encode_utf8(state.prompt_text);
  report["chunk_count"] = state.chunks.size();
  Json chunks = Json::array();
  for (const auto& chunk : state.chunks) chunks.push_back(common::encode_utf8(chunk));
  report["synthesis_chunks"] = std::move(chunks);
  // Moves the timings out of state, so the report can be assembled only once per job.
  report["chunk_timings"] = std::move(state.chunk_timings);
  report["runtime_reused"] = state.runtime_reused;
  report["timings"] = state.timer.snapshot();
  report["outputs"] = Json::array({output_entry(job, info)});
  // Measured from `started`, which comes from the same wall_clock_now clock.
  report["elapsed_seconds"] = common::round3(wall_clock_now() - started);
  return report;
}

}  // namespace

// Seconds since the epoch as a double, the scale that `started` and the elapsed time use.
double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Maps chunk `index` of `count` into the range 44 to 65. For example, 3 of 4 gives 0.75 × 21 =
// 15.75, which rounds to 16, so the result is 60. The last chunk gives 65, a count of 0 counts as
// 1, and an index past the count is capped at 65.
int chunk_progress(std::size_t index, std::size_t count) {
  const double share =
      static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(1, count));
  // nearbyint rounds ties to even in the default rounding mode, as Python's round.
  return static_cast<int>(std::min(65.0, 44.0 + std::nearbyint(share * 21.0)));
}

std::shared_ptr<CosyVoice3Runtime> run_synthesis(const Json& request, double started,
                                                 std::shared_ptr<CosyVoice3Runtime> runtime,
                                                 const ProgressCallback& progress_callback) {
  JobState state;
  JobRequest job = read_request(request);
  // The output folder is created first, because the prepared reference is written into it.
  common::create_directories(path_from_text(common::parent_path(job.output_wav)));
  read_reference_and_params(request, job);
  reuse_or_load_runtime(job, std::move(runtime), progress_callback, state);
  prepare_reference(request, job, progress_callback, state);

  const bool text_frontend = common::truth_value(param(job.params, "text_frontend", Json(true)));
  prepare_prompt_text(job, text_frontend, progress_callback, state);
  const double speed = common::to_double(param(job.params, "speed", Json(1.0)));
  // The text is required only after the model is loaded and the reference prepared, so a missing
  // text fails late.
  const Json& text = common::require_key(request, "text");
  cut_target_text(text, text_frontend, progress_callback, state);

  // The chunk list is moved into save_audio by value, which lets save_audio clear it before
  // saving.
  save_audio(synthesize_chunks(speed, progress_callback, state), job, progress_callback, state);
  make_lip_sync_copy(job, progress_callback, state);
  const AudioInfo info =
      read_audio_info(path_from_text(job.output_wav), state.runtime->torchaudio());
  state.timer.mark("read_audio_info");

  const Json report = assemble_report(request, text, job, info, started, state);
  // The report file is written without holding the GIL.
  model_host::without_gil([&] { common::write_report(path_from_text(job.report), report); });
  return state.runtime;
}

}  // namespace velmora::cadence_runner
