#include "src/parlance_runner/pipeline.h"

#include <optional>
#include <string>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"
#include "src/common/unicode_text.h"
#include "src/model_host/python_host.h"
#include "src/parlance_runner/runtime_environment.h"
#include "src/runner_kit/audio_library.h"
#include "src/runner_kit/job_steps.h"
#include "src/runner_kit/report_parts.h"
#include "src/runner_kit/request_values.h"

namespace velmora::parlance_runner {
namespace {

using common::Json;
using common::path_from_text;
using model_host::Object;
using runner_kit::AudioInfo;
using runner_kit::emit_progress;
using runner_kit::param;
using runner_kit::ProgressCallback;
using runner_kit::StageTimer;

// The request's values; IndexTTS1 adds the CUDA-kernel flag to the key.
struct JobRequest : runner_kit::SynthesisRequest {
  bool cuda_kernel = false;
};

// What the job has made so far, for the report.
struct JobState {
  StageTimer timer;
  std::shared_ptr<IndexTTS1Runtime> runtime;
  bool runtime_reused = false;
  AudioInfo info{};
};

// Model paths, the environment (on every job, also when the model is
// reused), then the output paths and the output directory.
JobRequest read_paths_and_prepare(const Json& request) {
  JobRequest job;
  runner_kit::read_model_paths(request, job);
  ensure_index_tts1_runtime_paths(job.model_dir);
  runner_kit::read_output_paths(request, job);
  common::create_directories(path_from_text(common::parent_path(job.output_wav_path)));
  return job;
}

void read_reference_and_params(const Json& request, JobRequest& job) {
  runner_kit::read_reference_and_params(request, "IndexTTS1", job);
  job.cuda_kernel = common::truth_value(param(job.params, "cuda_kernel", Json(false)));
}

void reuse_or_load_runtime(const JobRequest& job, std::shared_ptr<IndexTTS1Runtime> runtime,
                           const ProgressCallback& progress, JobState& state) {
  const bool reusable = runtime != nullptr &&
                        runtime->matches(job.repo_dir, job.model_dir, job.fp16, job.cuda_kernel);
  state.runtime_reused = runner_kit::reuse_or_load_runtime(
      "IndexTTS1", reusable, job.model_dir, progress, state.timer, [&] {
        state.runtime = std::make_shared<IndexTTS1Runtime>(job.repo_dir, job.model_dir, job.fp16,
                                                           job.cuda_kernel, &state.timer);
      });
  if (state.runtime_reused) state.runtime = std::move(runtime);
}

// The toolkit writes the output WAV itself. A file already at the output
// path (an earlier job's) must not pass for this job's audio, so its identity
// is taken before the call and must have changed after it; the old file is
// never removed.
void synthesize(const Json& request, JobRequest& job, const ProgressCallback& progress,
                JobState& state) {
  job.text = common::require_key(request, "text");
  const std::string text = common::text_form(job.text);
  emit_progress(progress, 42, "IndexTTS1 inference started",
                "IndexTTS1 target text chars=" + std::to_string(common::code_point_count(text)));
  const auto output = path_from_text(job.output_wav_path);
  const std::optional<common::FileIdentity> before = common::file_identity(output);
  state.runtime->tts().call_method(
      "infer", {Object::text(common::text_form(job.reference_audio_path)), Object::text(text),
                Object::text(job.output_wav_path)});
  state.timer.mark("inference_total");
  const std::optional<common::FileIdentity> after = common::file_identity(output);
  if (!after || after == before) throw common::Error("No audio generated");
}

Json assemble_report(const Json& request, const JobRequest& job, double started,
                     const WallClock& now, JobState& state) {
  Json report = runner_kit::report_head("IndexTTS1", request, job);
  runner_kit::add_report_tail(report, job, state.info, state.runtime_reused, state.timer, started,
                              now);
  return report;
}

}  // namespace

void run_synthesis_keeping_model(const Json& request, double started,
                                 std::shared_ptr<IndexTTS1Runtime>& runtime,
                                 const ProgressCallback& progress_callback, const WallClock& now,
                                 const std::optional<std::string>& request_file) {
  JobState state;
  JobRequest job = read_paths_and_prepare(request);
  read_reference_and_params(request, job);
  // The toolkit opens the recording at the text form of the value, whatever
  // its type: a number 123 is the file "123".
  runner_kit::check_outputs_before_work(
      job, {common::text_form(job.reference_audio_path), request_file});
  reuse_or_load_runtime(job, runtime, progress_callback, state);
  runtime = state.runtime;
  // The first safe point after the model load, which nothing cuts short.
  model_host::check_interrupts();
  synthesize(request, job, progress_callback, state);

  job.ffmpeg_exe = runner_kit::ffmpeg_exe(request);
  runner_kit::make_lip_sync_copy("IndexTTS1", job.output_wav_path, job.output_lip16k_wav_path,
                                 job.ffmpeg_exe, progress_callback, state.timer);
  // The output's own WAV header: the audio library is never asked.
  state.info = runner_kit::read_audio_info(path_from_text(job.output_wav_path), std::nullopt);
  state.timer.mark("read_audio_info");

  const Json report = assemble_report(request, job, started, now, state);
  runner_kit::write_job_report(job.report_path, report);
}

std::shared_ptr<IndexTTS1Runtime> run_synthesis(const Json& request, double started,
                                                std::shared_ptr<IndexTTS1Runtime> runtime,
                                                const ProgressCallback& progress_callback,
                                                const WallClock& now,
                                                const std::optional<std::string>& request_file) {
  run_synthesis_keeping_model(request, started, runtime, progress_callback, now, request_file);
  return runtime;
}

}  // namespace velmora::parlance_runner
