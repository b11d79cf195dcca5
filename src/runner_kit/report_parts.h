#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/common/json_value.h"
#include "src/runner_kit/audio.h"
#include "src/runner_kit/request_values.h"
#include "src/runner_kit/stage_timer.h"

namespace velmora::runner_kit {

// Wall-clock seconds since the Unix epoch (Python's time.time()).
double wall_clock_now();

// samples / sample_rate of the output WAV, rounded to 3 decimals, as the
// true division of the two integers: a header claiming rate 0 throws
// ZeroDivisionError "division by zero", the job's failure the product knows.
double duration_seconds(const AudioInfo& info);

// The single "outputs" entry of a synthesis report: name "generated_voice",
// the two output paths, sample rate, samples, duration and the job's params.
common::Json output_entry(const std::string& output_wav_path,
                          const std::string& output_lip16k_wav_path, const AudioInfo& info,
                          const common::Json& params);

// The members a synthesis report starts with, in order: project, model (the
// request's model_id; KeyError when missing), mode (params.mode, "zero_shot"
// when missing), target_text (the job's text) and reference_audio_path (its
// text form).
common::Json report_head(std::string_view project, const common::Json& request,
                         const SynthesisRequest& job);

// Appends the members a synthesis report ends with, in order: runtime_reused,
// timings (the timer's snapshot), outputs (the one output_entry) and
// elapsed_seconds, now() - started read last and rounded to 3 decimals.
void add_report_tail(common::Json& report, const SynthesisRequest& job, const AudioInfo& info,
                     bool runtime_reused, const StageTimer& timer, double started,
                     const std::function<double()>& now);

}  // namespace velmora::runner_kit
