#include "src/scribe_runner/entry.h"

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/subtitles/subtitles.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/job_steps.h"
#include "src/runner_kit/serve_session.h"
#include "src/scribe_runner/subtitle_cues.h"
#include "src/scribe_runner/transcription.h"

namespace velmora::scribe_runner {
namespace {

// Every request key the transcription job reads or echoes.
constexpr const char* REQUEST_KEYS[] = {
    "model_path", "vad_model_path", "punc_model_path",   "audio_path",       "device",
    "language",   "report_path",    "subtitle_srt_path", "subtitle_vtt_path"};

// The subtitle files the request asks for, each in its folder chain.
void write_subtitle_files(const Transcription& transcription) {
  const auto& srt_path = transcription.subtitle_srt_path;
  const auto& vtt_path = transcription.subtitle_vtt_path;
  if (!srt_path && !vtt_path) return;
  const std::vector<subtitles::SubtitleCue> cues = subtitle_cues(transcription.segments);
  if (srt_path) {
    subtitles::write_subtitles(common::path_from_text(*srt_path), cues, subtitles::SubtitleFormat::srt);
  }
  if (vtt_path) {
    subtitles::write_subtitles(common::path_from_text(*vtt_path), cues,
                            subtitles::SubtitleFormat::webvtt);
  }
}

// Writes the subtitle files and then the report, so that a report always
// means the whole job's output is there; returns the report's path text. The
// report path is read as Path(request["report_path"]) reads it: any value
// that is not a text fails here, never becomes a file named "None".
std::string write_report(const common::Json& request, const Transcription& transcription) {
  const std::string report_path =
      common::request_path_text(common::require_key(request, "report_path"));
  const common::Json report = report_json(transcription);
  write_subtitle_files(transcription);
  common::create_directories(common::path_from_text(common::parent_path(report_path)));
  common::write_report(common::path_from_text(report_path), report);
  return report_path;
}

// write_report as a job's last step: a failure there is not the job's
// "FunASR failed" but the unhandled error the one-job program ends with.
std::string write_report_unguarded(const common::Json& request,
                                   const Transcription& transcription) {
  try {
    return write_report(request, transcription);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const model_host::JobCancelled&) {
    throw;
  } catch (const std::exception& error) {
    throw runner_kit::UnguardedFailure(error);
  }
}

// The output files a request names as (key, path text): the report and the
// subtitle files asked for. Values that are not texts are left to the steps
// that read them.
runner_kit::NamedOutputs named_outputs(const common::Json& request) {
  runner_kit::NamedOutputs outputs;
  for (const std::string_view key : {"report_path", "subtitle_srt_path", "subtitle_vtt_path"}) {
    const common::Json& value = common::optional_key(request, std::string(key));
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      outputs.emplace_back(key, common::request_path_text(value));
    }
  }
  return outputs;
}

// Fails when an output names the audio file, by any spelling or link, or the
// same place when neither exists yet.
void reject_outputs_over_audio(const common::Json& request,
                               const runner_kit::NamedOutputs& outputs) {
  const common::Json& audio = common::optional_key(request, "audio_path");
  if (!audio.is_string()) return;
  const auto audio_path = common::path_from_text(common::request_path_text(audio));
  for (const auto& [key, text] : outputs) {
    if (common::names_same_file(audio_path, common::path_from_text(text))) {
      throw common::ValueError(std::string(key) + " names the same file as audio_path: " +
                               common::python_repr(common::Json(text)));
    }
  }
}

// Before the model is built, once the job's own checks have passed: an output
// written over the recording, over the request document the job was read
// from, over another output, or where a folder stands, would destroy the
// user's input or fail only after the whole transcription.
void check_output_paths(const common::Json& request,
                        const std::optional<std::string>& request_file) {
  if (!request.is_object()) return;
  const runner_kit::NamedOutputs outputs = named_outputs(request);
  runner_kit::reject_directory_outputs(outputs);
  reject_outputs_over_audio(request, outputs);
  runner_kit::reject_outputs_over_request_file(request_file, outputs);
  runner_kit::reject_outputs_over_each_other(outputs);
}

// The transcription of one job. `kept` is transcribe's KeptModel: a serve
// session keeps it between jobs, and a failed job keeps the model it built,
// so there is nothing to release after a failure.
Transcription transcribe_job(const common::Json& request, std::optional<KeptModel>& kept,
                             const std::optional<std::string>& request_file) {
  return transcribe(model_host::to_python(request), kept,
                    [&] { check_output_paths(request, request_file); });
}

void run_one_job(const common::Json& request, double, const std::string& request_file) {
  // A Ctrl+C whose KeyboardInterrupt Python drops (raised in a finalizer)
  // still ends the job before its report.
  model_host::note_interrupts_in_finalizers();
  Transcription transcription;
  {
    // The model goes before the outputs are written: nothing else needs it.
    std::optional<KeptModel> model;
    transcription = transcribe_job(request, model, request_file);
  }
  write_report_unguarded(request, transcription);
}

class ServedTranscriptions final : public runner_kit::ServeJobs {
 public:
  std::string run(const common::Json& request, double, const runner_kit::ProgressCallback&,
                  const runner_kit::ChunkCallback&,
                  const std::optional<std::string>& request_file) override {
    const Transcription transcription = transcribe_job(request, kept_, request_file);
    // A stop that came during the transcription ends the job before its
    // subtitle files and report.
    model_host::check_interrupts();
    return write_report_unguarded(request, transcription);
  }

 private:
  std::optional<KeptModel> kept_;
};

std::unique_ptr<runner_kit::ServeJobs> serve_jobs() {
  return std::make_unique<ServedTranscriptions>();
}

}  // namespace

// Ctrl+C and SIGTERM end a serve session with 130 and 143 as statuses, since
// the interpreter that runs us (python -m) would otherwise die by the signal.
const runner_kit::Runner RUNNER{
    .name = "scribe_runner",
    .description = "Run local FunASR transcription",
    .failure_prefix = "FunASR failed: ",
    .traceback = false,
    .any_request_value = true,
    .read_keys = std::vector<const char*>(std::begin(REQUEST_KEYS), std::end(REQUEST_KEYS)),
    .job = &run_one_job,
    .serve_jobs = &serve_jobs,
    .serve_stop_returns_status = true,
};

}  // namespace velmora::scribe_runner
