#include "src/scribe_runner/entry.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/subtitles/subtitles.h"
#include "src/model_host/console_program.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/job_steps.h"
#include "src/runner_kit/serve_session.h"
#include "src/scribe_runner/subtitle_cues.h"
#include "src/scribe_runner/transcription.h"

namespace velmora::scribe_runner {
namespace {

constexpr std::string_view FAILURE_PREFIX = "FunASR failed: ";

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

// write_report for a served job: a failure there is not the job's "FunASR
// failed" but the unhandled error the one-job program ends with.
std::string write_report_unguarded(const common::Json& request,
                                   const Transcription& transcription) {
  try {
    return write_report(request, transcription);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const model_host::JobCancelled&) {
    throw;
  } catch (const std::exception& error) {
    throw runner_kit::UnguardedFailure(runner_kit::unhandled_error_line(error));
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

// Jobs from standard input with the recognition model kept between them
// (transcribe's KeptModel rule). Ctrl+C and SIGTERM end the session with 130
// and 143 as statuses, since the interpreter that runs us would otherwise
// die by the signal.
int serve(const std::function<void(std::string_view)>& err) {
  std::optional<KeptModel> kept;
  // A failed job keeps the model it built (transcribe's KeptModel rule), so
  // there is nothing to release after a failure.
  const runner_kit::ServeSettings settings{
      std::string(FAILURE_PREFIX),
      false,
      [](const std::string& path) {
        return common::load_request_document(common::path_from_text(path));
      },
      {}};
  const runner_kit::Console console{err};
  try {
    return runner_kit::serve(
        settings, console,
        [&](const common::Json& json, double, const runner_kit::ProgressCallback&,
            const std::optional<std::string>& request_file) {
          common::check_readable_members(json, REQUEST_KEYS);
          const Transcription transcription = transcribe(
              model_host::to_python(json), kept, [&] { check_output_paths(json, request_file); });
          // A stop that came during the transcription ends the job before
          // its subtitle files and report.
          model_host::check_interrupts();
          return write_report_unguarded(json, transcription);
        });
  } catch (const model_host::Interrupted&) {
    err("KeyboardInterrupt\n");
    return model_host::INTERRUPTED_EXIT_STATUS;
  } catch (const model_host::ExitRequested& exit) {
    if (!exit.message().empty()) err(exit.message() + "\n");
    return exit.status();
  }
}

}  // namespace

common::ParserSettings parser_settings(std::string prog) {
  return common::ParserSettings{std::move(prog), "Run local FunASR transcription"};
}

int main(const std::vector<std::string>& arguments, const std::string& prog,
         const std::function<void(std::string_view)>& err) {
  if (runner_kit::serve_requested(std::nullopt, arguments)) return serve(err);
  const common::RequestArguments parsed =
      common::parse_request_command_line(arguments, parser_settings(prog));
  const common::Json document =
      common::load_request_document(common::path_from_text(parsed.request));
  // A lone surrogate under a key the job reads is refused with the request.
  common::check_readable_members(document, REQUEST_KEYS);
  const model_host::Object request = model_host::to_python(document);
  // A Ctrl+C whose KeyboardInterrupt Python drops (raised in a finalizer)
  // still ends the job before its report.
  model_host::note_interrupts_in_finalizers();
  Transcription transcription;
  try {
    std::optional<KeptModel> model;
    transcription =
        transcribe(request, model, [&] { check_output_paths(document, parsed.request); });
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    err(runner_kit::failure_line(FAILURE_PREFIX, error) + "\n");
    return 1;
  }
  write_report(document, transcription);
  return 0;
}

}  // namespace velmora::scribe_runner
