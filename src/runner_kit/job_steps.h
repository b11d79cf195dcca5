#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/json_value.h"
#include "src/runner_kit/progress.h"
#include "src/runner_kit/request_values.h"
#include "src/runner_kit/stage_timer.h"

namespace velmora::runner_kit {

// Steps both synthesis pipelines take the same way. `runner` is the name the
// progress texts start with ("CosyVoice3", "IndexTTS1").

// Output files of a job as (request key, path text).
using NamedOutputs = std::vector<std::pair<std::string_view, std::string>>;

// The files a job reads that its outputs must never replace.
struct JobInputs {
  // The recording as the job reads it: the path text the toolkit or the
  // audio step receives, or nothing when the job never reads the value as a
  // path (it then fails at that step).
  std::optional<std::string> reference_audio_path;
  // The request document the job was started with (--request, or a served
  // job's request_path); nothing for a request handed over in memory.
  std::optional<std::string> request_file;
};

// Fails before any work when one of `outputs` (request key, path text) names
// the same file as `reference` (the recording as the job reads it), by any
// spelling or link, so that writing the output would destroy the user's
// input.
void reject_outputs_over_reference(const std::optional<std::string>& reference,
                                   const NamedOutputs& outputs);

// Fails before any work when one of `outputs` names the request document the
// job was started with: the product may still read it after the job.
void reject_outputs_over_request_file(const std::optional<std::string>& request_file,
                                      const NamedOutputs& outputs);

// Fails before any work when two of `outputs` (request key, path text) name
// one file, by any spelling or link, existing or not: the later write would
// silently replace the earlier one's result. The error names the later key
// and the earlier one.
void reject_outputs_over_each_other(const NamedOutputs& outputs);

// Fails before any work with IsADirectoryError when an output path names a
// directory, which the job could never write.
void reject_directory_outputs(const NamedOutputs& outputs);

// Fails before any work when the report could not be written at the end for
// lack of permission (common::check_replaceable); a missing folder is still
// the report step's failure.
void check_report_writable(const std::string& report_path);

// Fails before any work when the lip-sync copy made at the end could not be
// written for lack of permission, as check_report_writable: an earlier copy
// the user made read-only is PermissionError, not replaced.
void check_lip_sync_copy_writable(const SynthesisRequest& job);

// The checks above for a synthesis request, before any work: no output names
// one of `inputs`, a directory or another output (`prepared_reference`, the
// file the job writes beside the output WAV, counts as one), and the report,
// the lip-sync copy and the `more_outputs` of this runner's own keys can be
// written.
void check_outputs_before_work(const SynthesisRequest& job, const JobInputs& inputs,
                               const std::optional<std::string>& prepared_reference = {},
                               const NamedOutputs& more_outputs = {});

// Runs audio work (a copy, an ffmpeg run, a header read) without the GIL;
// the step receives the function that turns Ctrl+C into an interrupt while
// it waits on ffmpeg.
void run_audio_step(const std::function<void(const std::function<void()>&)>& step);

// The reuse decision's progress and stages. When `reusable` (a runtime was
// given and matches this job's key), reports 35 and marks "import_runtime"
// and "model_load" one right after the other; otherwise reports 33, calls
// `load` (which creates the runtime and marks both stages on `timer`) and
// reports 36. Returns whether the given runtime is reused.
bool reuse_or_load_runtime(std::string_view runner, bool reusable, std::string_view model_dir,
                           const ProgressCallback& progress, StageTimer& timer,
                           const std::function<void()>& load);

// Reports 68, makes the lip-sync copy of the output WAV (normalize_audio) and
// marks "normalize_lip16k_audio".
void make_lip_sync_copy(std::string_view runner, const std::string& output_wav_path,
                        const std::string& output_lip16k_wav_path,
                        const std::optional<std::string>& ffmpeg_exe,
                        const ProgressCallback& progress, StageTimer& timer);

// Writes the report at `report_path` (the report text form, replacing a file
// there) without holding the GIL; a pending Ctrl+C or SIGTERM ends the job
// first, without a report.
void write_job_report(const std::string& report_path, const common::Json& report);

}  // namespace velmora::runner_kit
