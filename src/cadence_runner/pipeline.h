#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/common/json_value.h"
#include "src/runner_kit/progress.h"
#include "src/cadence_runner/runtime.h"

namespace velmora::cadence_runner {

// The request keys the CosyVoice3 job reads besides the shared ones.
inline constexpr const char* COSYVOICE3_OPTIONAL_KEYS[] = {"subtitle_srt_path", "chunk_audio_dir"};

// Runs one zero-shot synthesis job from request to report and returns the
// runtime that served it. `started` is the job's start in wall-clock seconds
// since the Unix epoch; `runtime`, when given and loaded for the same key, is
// reused (no imports, no model load), otherwise a new one is loaded and
// returned while the given one is left untouched. Progress goes to
// `progress_callback` when there is one. When the request names a
// chunk_audio_dir, each chunk's audio is written there as soon as it is
// synthesised and reported to `chunk_callback` when there is one.
// `request_file` is the request document the job was read from, if any: no
// output may replace it. Every
// failure is thrown; files written before it stay and no report is written.
std::shared_ptr<CosyVoice3Runtime> run_synthesis(
    const common::Json& request, double started,
    std::shared_ptr<CosyVoice3Runtime> runtime = nullptr,
    const runner_kit::ProgressCallback& progress_callback = {},
    const runner_kit::ChunkCallback& chunk_callback = {},
    const std::optional<std::string>& request_file = std::nullopt);

// run_synthesis with the caller's `runtime` in place: a job that loads a
// new model puts it there as soon as the load is done, so that a job stopped
// after the load (a serve session's cancel) leaves the model with the caller.
void run_synthesis_keeping_model(const common::Json& request, double started,
                                 std::shared_ptr<CosyVoice3Runtime>& runtime,
                                 const runner_kit::ProgressCallback& progress_callback,
                                 const runner_kit::ChunkCallback& chunk_callback,
                                 const std::optional<std::string>& request_file);

// The progress reported before chunk `index` (1-based) of `count`:
// min(65, 44 + round(index / max(1, count) * 21)), ties to even.
int chunk_progress(std::size_t index, std::size_t count);

}  // namespace velmora::cadence_runner
