/*
 * Pre-flight checks and shared steps of a synthesis job. check_outputs_before_work gathers the
 * output paths as (key, path) pairs and runs the checks in a fixed order. It tests for a clash
 * with the reference, then for directories, then for clashes with the request file and between
 * outputs, then for writability, so a bad request fails before any model work. The remaining
 * helpers run audio work and report writing without the GIL. They also report progress for the
 * reuse-or-load choice and the lip-sync copy, and mark stage times on the caller's StageTimer.
 */
#include "src/runner_kit/job_steps.h"

#include <system_error>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/audio.h"

namespace velmora::runner_kit {

using common::path_from_text;

namespace {

// Fails when one of `outputs` names the existing file `input` (path text), by
// any spelling or link: "<key> names the same file as <input_name>: '<output>'".
// An input that does not exist is left for the step that reads it.
void reject_outputs_over_input(const std::optional<std::string>& input, std::string_view input_name,
                               const NamedOutputs& outputs) {
  // With no input path there is nothing to protect.
  if (!input) return;
  const auto input_path = path_from_text(*input);
  for (const auto& [key, output] : outputs) {
    // The error_code overload of equivalent returns false when either path is missing, so a
    // missing input or a not-yet-written output is no clash.
    std::error_code ignored;
    if (std::filesystem::equivalent(input_path, path_from_text(output), ignored)) {
      throw common::ValueError(std::string(key) + " names the same file as " +
                               std::string(input_name) + ": " +
                               common::python_repr(common::Json(output)));
    }
  }
}

}  // namespace

void reject_outputs_over_reference(const std::optional<std::string>& reference,
                                   const NamedOutputs& outputs) {
  reject_outputs_over_input(reference, "reference_audio_path", outputs);
}

void reject_outputs_over_request_file(const std::optional<std::string>& request_file,
                                      const NamedOutputs& outputs) {
  reject_outputs_over_input(request_file, "the request document", outputs);
}

void reject_outputs_over_each_other(const NamedOutputs& outputs) {
  // Each pair is compared as earlier with later, so the error names the later key first; with
  // three outputs the pairs checked are (0,1), (0,2) and (1,2).
  for (std::size_t later = 1; later < outputs.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (common::names_same_file(path_from_text(outputs[earlier].second),
                                  path_from_text(outputs[later].second))) {
        throw common::ValueError(std::string(outputs[later].first) + " names the same file as " +
                                 std::string(outputs[earlier].first) + ": " +
                                 common::python_repr(common::Json(outputs[later].second)));
      }
    }
  }
}

void reject_directory_outputs(const NamedOutputs& outputs) {
  for (const auto& output : outputs) {
    if (common::path_is_directory(path_from_text(output.second))) {
      // Raised as the OS error for is_a_directory, carrying the output's path text.
      common::throw_os_error(std::make_error_code(std::errc::is_a_directory), output.second);
    }
  }
}

void check_report_writable(const std::string& report_path) {
  common::check_replaceable(common::path_from_text(report_path));
}

void check_lip_sync_copy_writable(const SynthesisRequest& job) {
  common::check_replaceable(common::path_from_text(job.output_lip16k_wav_path));
}

void check_outputs_before_work(const SynthesisRequest& job, const JobInputs& inputs,
                               const std::optional<std::string>& prepared_reference,
                               const NamedOutputs& more_outputs) {
  NamedOutputs outputs = {{"output_wav_path", job.output_wav_path},
                          {"output_lip16k_wav_path", job.output_lip16k_wav_path},
                          {"report_path", job.report_path}};
  // Runner-specific outputs follow the three common ones, so a clash between them names the common
  // key as the earlier one.
  outputs.insert(outputs.end(), more_outputs.begin(), more_outputs.end());
  // This check runs before the prepared reference joins the list, so the prepared file is never
  // compared with the recording it is made from.
  reject_outputs_over_reference(inputs.reference_audio_path, outputs);
  // For the same reason, the prepared reference is not checked for being a directory.
  reject_directory_outputs(outputs);
  // The prepared reference comes first, so that a clash names the request's
  // own key before it.
  if (prepared_reference)
    outputs.insert(outputs.begin(), {"prepared_reference_audio_path", *prepared_reference});
  // From here on, the prepared reference takes part: it may not name the request file or any other
  // output.
  reject_outputs_over_request_file(inputs.request_file, outputs);
  reject_outputs_over_each_other(outputs);
  // Writability comes after every clash check and covers the report, the lip-sync copy and each
  // extra output, but not the output WAV or the prepared reference.
  check_report_writable(job.report_path);
  check_lip_sync_copy_writable(job);
  for (const auto& [key, output] : more_outputs) check_report_writable(output);
}

void run_audio_step(const std::function<void(const std::function<void()>&)>& step) {
  // The step runs with the GIL released and receives model_host::check_interrupts as the callback
  // it passes on as on_interrupt.
  model_host::without_gil([&] { step(model_host::check_interrupts); });
}

bool reuse_or_load_runtime(std::string_view runner, bool reusable, std::string_view model_dir,
                           const ProgressCallback& progress, StageTimer& timer,
                           const std::function<void()>& load) {
  const std::string name(runner);
  // On reuse, `load` is never called; both stages are marked at once and the function returns
  // true.
  if (reusable) {
    emit_progress(progress, 35, name + " runtime reused",
                  name + " model is already loaded in worker");
    timer.mark("import_runtime");
    timer.mark("model_load");
    return true;
  }
  emit_progress(progress, 33, name + " model loading",
                name + " loading model_dir=" + std::string(model_dir));
  // `load` runs between the 33 and 36 progress reports, and an exception from it propagates before
  // 36 is reported.
  load();
  emit_progress(progress, 36, name + " model loaded", name + " model load completed");
  return false;
}

void make_lip_sync_copy(std::string_view runner, const std::string& output_wav_path,
                        const std::string& output_lip16k_wav_path,
                        const std::optional<std::string>& ffmpeg_exe,
                        const ProgressCallback& progress, StageTimer& timer) {
  const std::string name(runner);
  emit_progress(progress, 68, name + " normalizing output audio",
                name + " creating lip-sync 16k audio");
  // The copy runs through run_audio_step, so a signal during ffmpeg reaches on_interrupt and ends
  // the copy.
  run_audio_step([&](const auto& on_interrupt) {
    normalize_audio(common::path_from_text(output_wav_path),
                    common::path_from_text(output_lip16k_wav_path), ffmpeg_exe, on_interrupt);
  });
  // The stage is marked only after the copy finishes; an exception leaves it unmarked.
  timer.mark("normalize_lip16k_audio");
}

void write_job_report(const std::string& report_path, const common::Json& report) {
  const auto path = common::path_from_text(report_path);
  // A signal that came while C++ did the last steps (no Python call noticed
  // it) ends the job here, without a report, as one that came earlier would.
  model_host::check_interrupts();
  // The interrupt check runs while the GIL is still held, before without_gil releases it for the
  // file write.
  model_host::without_gil([&] { common::write_report(path, report); });
}

}  // namespace velmora::runner_kit
