#pragma once

#include <string>

#include "src/common/json_value.h"
#include "src/runner_kit/audio.h"

namespace velmora::runner_kit {

// Wall-clock seconds since the Unix epoch (Python's time.time()).
double wall_clock_now();

// samples / sample_rate of the output WAV at `path`, rounded to 3 decimals.
// A WAV header can claim any rate; 0 (or less) throws ValueError naming the
// rate and the path rather than dividing by it.
double duration_seconds(const AudioInfo& info, const std::string& path);

// The single "outputs" entry of a synthesis report: name "generated_voice",
// the two output paths, sample rate, samples, duration and the job's params.
common::Json output_entry(const std::string& output_wav_path,
                          const std::string& output_lip16k_wav_path, const AudioInfo& info,
                          const common::Json& params);

}  // namespace velmora::runner_kit
