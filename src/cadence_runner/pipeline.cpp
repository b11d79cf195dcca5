#include "src/cadence_runner/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"
#include "src/subtitles/subtitles.h"
#include "src/common/unicode_text.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/audio.h"
#include "src/runner_kit/audio_library.h"
#include "src/runner_kit/job_steps.h"
#include "src/runner_kit/report_parts.h"
#include "src/runner_kit/request_values.h"
#include "src/cadence_runner/chunk_audio.h"
#include "src/cadence_runner/chunking.h"
#include "src/cadence_runner/text_frontend.h"

namespace velmora::cadence_runner {
namespace {

using common::Json;
using common::path_from_text;
using model_host::Object;
using runner_kit::AudioInfo;
using runner_kit::ChunkCallback;
using runner_kit::emit_progress;
using runner_kit::param;
using runner_kit::ProgressCallback;
using runner_kit::StageTimer;

// The request's values with CosyVoice3's own parameters, read at their steps.
struct JobRequest : runner_kit::SynthesisRequest {
  std::optional<std::string> subtitle_srt_path;
  std::optional<std::string> chunk_audio_dir;
  bool text_frontend = true;
  Json prompt_text;
  double speed = 1.0;
};

// What the job has made so far, for the report.
struct JobState {
  // What the job reads and no output may replace.
  runner_kit::JobInputs inputs;
  StageTimer timer;
  std::shared_ptr<CosyVoice3Runtime> runtime;
  bool runtime_reused = false;
  std::string prepared_reference_audio_path;
  std::u32string prompt_text;
  std::vector<std::u32string> synthesis_chunks;
  Json chunk_timings = Json::array();
  // Audio frames of each chunk, counted only when subtitles or chunk files
  // are asked for.
  std::vector<std::int64_t> chunk_frames;
  // The chunk files, when asked for.
  std::vector<std::string> chunk_audio_paths;
};

// The path keys are read first, in order: a missing one fails the job at once.
JobRequest read_paths(const Json& request) {
  JobRequest job;
  runner_kit::read_model_paths(request, job);
  runner_kit::read_output_paths(request, job);
  job.subtitle_srt_path = runner_kit::optional_request_path(request, "subtitle_srt_path");
  job.chunk_audio_dir = runner_kit::optional_request_path(request, "chunk_audio_dir");
  return job;
}

// The subtitle file, when asked for, is one more output of the job: checked
// with the others before any work.
runner_kit::NamedOutputs subtitle_outputs(const JobRequest& job) {
  if (!job.subtitle_srt_path) return {};
  return {{"subtitle_srt_path", *job.subtitle_srt_path}};
}

// Every file the job writes besides the chunk files, and the prepared
// reference among them: what a chunk file must never replace.
runner_kit::NamedOutputs files_beside_chunks(const JobRequest& job,
                                             const std::string& prepared_reference) {
  runner_kit::NamedOutputs outputs = {{"output_wav_path", job.output_wav_path},
                                      {"output_lip16k_wav_path", job.output_lip16k_wav_path},
                                      {"report_path", job.report_path},
                                      {"prepared_reference_audio_path", prepared_reference}};
  const auto subtitles = subtitle_outputs(job);
  outputs.insert(outputs.end(), subtitles.begin(), subtitles.end());
  return outputs;
}

// The recording as the reference step reads it: only a text is a path
// there; any other value fails that step.
std::optional<std::string> reference_as_read(const Json& reference_audio_path) {
  if (!reference_audio_path.is_string()) return std::nullopt;
  return common::request_path_text(reference_audio_path);
}

std::string count_text(std::size_t count) { return std::to_string(count); }

// Reuses `runtime` when it was loaded for this job's key, else loads a new one.
void reuse_or_load_runtime(const JobRequest& job, std::shared_ptr<CosyVoice3Runtime> runtime,
                           const ProgressCallback& progress, JobState& state) {
  const bool reusable =
      runtime != nullptr && runtime->matches(job.repo_dir, job.model_dir, job.fp16);
  state.runtime_reused = runner_kit::reuse_or_load_runtime(
      "CosyVoice3", reusable, job.model_dir, progress, state.timer, [&] {
        state.runtime = std::make_shared<CosyVoice3Runtime>(job.repo_dir, job.model_dir, job.fp16,
                                                            &state.timer);
      });
  if (state.runtime_reused) state.runtime = std::move(runtime);
}

void prepare_reference(const Json& request, JobRequest& job, const ProgressCallback& progress,
                       JobState& state) {
  state.prepared_reference_audio_path =
      common::join_path(common::parent_path(job.output_wav_path), "reference_prompt.wav");
  emit_progress(progress, 38, "CosyVoice3 preparing reference audio",
                "CosyVoice3 normalizing prepared reference audio");
  const std::string reference = common::request_path_text(job.reference_audio_path);
  job.ffmpeg_exe = runner_kit::ffmpeg_exe(request);
  runner_kit::run_audio_step([&](const auto& on_interrupt) {
    runner_kit::normalize_reference_audio(path_from_text(reference),
                                          path_from_text(state.prepared_reference_audio_path),
                                          job.ffmpeg_exe, on_interrupt);
  });
  state.timer.mark("normalize_reference_audio");
}

void prepare_prompt_text(JobRequest& job, const ProgressCallback& progress, JobState& state) {
  job.text_frontend = common::truth_value(param(job.params, "text_frontend", Json(true)));
  job.prompt_text = param(job.params, "prompt_text", Json(""));
  state.prompt_text = prompt_text_for_cosyvoice3(common::decode_utf8(
      common::truth_value(job.prompt_text) ? common::text_form(job.prompt_text) : ""));
  emit_progress(progress, 40, "CosyVoice3 normalizing prompt text",
                "CosyVoice3 prompt text chars=" + count_text(state.prompt_text.size()));
  state.prompt_text =
      normalize_prompt_text(state.runtime->cosyvoice(), state.prompt_text, job.text_frontend);
  state.timer.mark("prompt_text_normalize");
}

void cut_target_text(const Json& request, JobRequest& job, const ProgressCallback& progress,
                     JobState& state) {
  job.speed = common::to_double(param(job.params, "speed", Json(1.0)));
  job.text = common::require_key(request, "text");
  emit_progress(progress, 42, "CosyVoice3 splitting target text",
                "CosyVoice3 target text chars=" +
                    count_text(common::code_point_count(common::text_form(job.text))));
  state.synthesis_chunks =
      synthesis_text_chunks(state.runtime->cosyvoice(), model_host::to_python(job.text),
                            state.prompt_text, job.text_frontend);
  state.timer.mark("target_text_chunking");
  if (job.chunk_audio_dir) {
    state.chunk_audio_paths =
        chunk_audio_paths(*job.chunk_audio_dir, state.synthesis_chunks.size());
    reject_chunk_files_over_outputs(state.chunk_audio_paths, state.inputs,
                                    files_beside_chunks(job, state.prepared_reference_audio_path));
  }
}

// Writes chunk `index`'s audio (its `items`, joined) to its file and reports
// it: where it starts in the output WAV (`frames_before`) and how long it is.
void write_chunk_file(std::size_t index, const std::vector<Object>& items,
                      std::int64_t frames_before, std::int64_t frames,
                      const ChunkCallback& chunk_callback, const JobState& state) {
  const CosyVoice3Runtime& runtime = *state.runtime;
  const Object sample_rate = runtime.cosyvoice().attr("sample_rate");
  // A chunk that yielded nothing still gets its (empty) file, so the
  // numbering has no gaps.
  const Object audio =
      items.empty() ? runtime.torch().call_method("zeros", {Object::integer(1), Object::integer(0)})
      : items.size() == 1 ? items.front()
                          : runtime.torch().call_method("cat", {Object::list(items)},
                                                        {{"dim", Object::integer(1)}});
  const std::string& path = state.chunk_audio_paths[index - 1];
  write_chunk_audio(runtime.torchaudio(), path, audio, sample_rate);
  const auto rate = static_cast<double>(sample_rate.to_int());
  runner_kit::emit_chunk(chunk_callback, {index, state.chunk_audio_paths.size(), path,
                                          common::round3(static_cast<double>(frames_before) / rate),
                                          common::round3(static_cast<double>(frames) / rate)});
}

// Speaks every chunk; each chunk's audio moves to main memory at once and,
// when asked for, goes to its own file right away.
std::vector<Object> synthesize_chunks(const JobRequest& job, const ProgressCallback& progress,
                                      const ChunkCallback& chunk_callback, JobState& state) {
  const Object& cosyvoice = state.runtime->cosyvoice();
  const Object prompt = Object::text(common::encode_utf8(state.prompt_text));
  const Object reference = Object::text(state.prepared_reference_audio_path);
  const std::string total = count_text(state.synthesis_chunks.size());
  const bool count_frames = job.subtitle_srt_path || job.chunk_audio_dir;
  std::int64_t frames_before = 0;
  std::vector<Object> audio;
  for (std::size_t i = 1; i <= state.synthesis_chunks.size(); ++i) {
    const std::u32string& chunk = state.synthesis_chunks[i - 1];
    // Between chunks: a Ctrl+C or a cancel stops the job before the next one.
    model_host::check_interrupts();
    emit_progress(progress, chunk_progress(i, state.synthesis_chunks.size()),
                  "CosyVoice3 inference chunk " + count_text(i) + "/" + total,
                  "CosyVoice3 inference chunk=" + count_text(i) + " total=" + total +
                      " chars=" + count_text(chunk.size()));
    const double chunk_started = state.timer.clock()();
    const Object items = cosyvoice.call_method(
        "inference_zero_shot", {Object::text(common::encode_utf8(chunk)), prompt, reference},
        {{"stream", Object::boolean(false)},
         {"speed", Object::real(job.speed)},
         {"text_frontend", Object::boolean(false)}});
    std::int64_t frames = 0;
    const std::size_t first_item = audio.size();
    items.for_each([&](const Object& item) {
      audio.push_back(item.item("tts_speech").call_method("cpu"));
      // Chunks are joined along dimension 1, the time axis.
      if (count_frames) frames += audio.back().call_method("size", {Object::integer(1)}).to_int();
    });
    if (count_frames) state.chunk_frames.push_back(frames);
    state.chunk_timings.push_back(
        Json::object({{"index", i},
                      {"chars", chunk.size()},
                      {"elapsed_seconds", common::round3(state.timer.clock()() - chunk_started)}}));
    if (job.chunk_audio_dir) {
      const std::vector<Object> chunk_items(audio.begin() + static_cast<std::ptrdiff_t>(first_item),
                                            audio.end());
      write_chunk_file(i, chunk_items, frames_before, frames, chunk_callback, state);
    }
    frames_before += frames;
  }
  state.timer.mark("inference_total");
  return audio;
}

// Joins the chunks along the time axis and writes the output WAV. The chunk
// list is dropped before saving, so at most the chunks and the joined audio
// are held at once.
void save_audio(std::vector<Object> chunk_audio, const JobRequest& job,
                const ProgressCallback& progress, JobState& state) {
  if (chunk_audio.empty()) throw common::Error("No audio generated");
  emit_progress(progress, 66, "CosyVoice3 saving generated audio",
                "CosyVoice3 concatenating generated chunks");
  const CosyVoice3Runtime& runtime = *state.runtime;
  const Object audio = runtime.torch().call_method("cat", {Object::list(chunk_audio)},
                                                   {{"dim", Object::integer(1)}});
  chunk_audio.clear();
  runtime.torchaudio().call_method(
      "save", {Object::text(job.output_wav_path), audio, runtime.cosyvoice().attr("sample_rate")});
  state.timer.mark("concat_and_save_audio");
}

// The report, member by member in the order the product reads it;
// elapsed_seconds is taken last.
Json assemble_report(const Json& request, const JobRequest& job, const AudioInfo& info,
                     double started, JobState& state) {
  Json report = runner_kit::report_head("CosyVoice", request, job);
  report["prepared_reference_audio_path"] = state.prepared_reference_audio_path;
  report["prompt_text"] = common::encode_utf8(state.prompt_text);
  report["chunk_count"] = state.synthesis_chunks.size();
  Json chunks = Json::array();
  for (const auto& chunk : state.synthesis_chunks) chunks.push_back(common::encode_utf8(chunk));
  report["synthesis_chunks"] = std::move(chunks);
  report["chunk_timings"] = std::move(state.chunk_timings);
  runner_kit::add_report_tail(report, job, info, state.runtime_reused, state.timer, started,
                              runner_kit::wall_clock_now);
  return report;
}

// One cue per chunk, timed by the chunk's audio in the output WAV, written
// without the GIL; a pending Ctrl+C or SIGTERM ends the job first.
void write_subtitles(const JobRequest& job, const AudioInfo& info, const JobState& state) {
  if (!job.subtitle_srt_path) return;
  const auto cues =
      subtitles::consecutive_cues(state.synthesis_chunks, state.chunk_frames, info.sample_rate);
  const auto path = path_from_text(*job.subtitle_srt_path);
  model_host::check_interrupts();
  model_host::without_gil(
      [&] { subtitles::write_subtitles(path, cues, subtitles::SubtitleFormat::srt); });
}

}  // namespace

int chunk_progress(std::size_t index, std::size_t count) {
  const double share =
      static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(1, count));
  // nearbyint rounds ties to even in the default rounding mode, as Python's round.
  return static_cast<int>(std::min(65.0, 44.0 + std::nearbyint(share * 21.0)));
}

void run_synthesis_keeping_model(const Json& request, double started,
                                 std::shared_ptr<CosyVoice3Runtime>& runtime,
                                 const ProgressCallback& progress_callback,
                                 const ChunkCallback& chunk_callback,
                                 const std::optional<std::string>& request_file) {
  JobState state;
  JobRequest job = read_paths(request);
  common::create_directories(path_from_text(common::parent_path(job.output_wav_path)));
  runner_kit::read_reference_and_params(request, "CosyVoice3", job);
  state.inputs = {reference_as_read(job.reference_audio_path), request_file};
  const std::string prepared_reference =
      common::join_path(common::parent_path(job.output_wav_path), "reference_prompt.wav");
  runner_kit::check_outputs_before_work(job, state.inputs, prepared_reference,
                                        subtitle_outputs(job));
  if (job.chunk_audio_dir) {
    check_chunk_audio_dir(*job.chunk_audio_dir, state.inputs,
                          files_beside_chunks(job, prepared_reference));
  }
  reuse_or_load_runtime(job, runtime, progress_callback, state);
  runtime = state.runtime;
  // The first safe point after the model load, which nothing cuts short.
  model_host::check_interrupts();
  prepare_reference(request, job, progress_callback, state);
  prepare_prompt_text(job, progress_callback, state);
  cut_target_text(request, job, progress_callback, state);

  save_audio(synthesize_chunks(job, progress_callback, chunk_callback, state), job,
             progress_callback, state);
  runner_kit::make_lip_sync_copy("CosyVoice3", job.output_wav_path, job.output_lip16k_wav_path,
                                 job.ffmpeg_exe, progress_callback, state.timer);
  const AudioInfo info =
      runner_kit::read_audio_info(path_from_text(job.output_wav_path), state.runtime->torchaudio());
  state.timer.mark("read_audio_info");

  const Json report = assemble_report(request, job, info, started, state);
  // The report comes last: it tells the product that every output is there.
  write_subtitles(job, info, state);
  runner_kit::write_job_report(job.report_path, report);
}

std::shared_ptr<CosyVoice3Runtime> run_synthesis(const Json& request, double started,
                                                 std::shared_ptr<CosyVoice3Runtime> runtime,
                                                 const ProgressCallback& progress_callback,
                                                 const ChunkCallback& chunk_callback,
                                                 const std::optional<std::string>& request_file) {
  run_synthesis_keeping_model(request, started, runtime, progress_callback, chunk_callback,
                              request_file);
  return runtime;
}

}  // namespace velmora::cadence_runner
