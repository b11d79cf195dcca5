#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/common/json_value.h"
#include "src/parlance_runner/runtime.h"
#include "src/runner_kit/audio.h"
#include "src/runner_kit/progress.h"
#include "src/runner_kit/report_parts.h"

namespace velmora::parlance_runner {

// Wall-clock seconds since the Unix epoch; used only for elapsed_seconds.
using WallClock = std::function<double()>;

// Runs one zero-shot IndexTTS1 job from request to report and returns the
// runtime that served it. `started` is the job's start in wall-clock seconds;
// `runtime`, when given and loaded for the same key, is reused, otherwise a
// new one is loaded and returned while the given one is left untouched.
// Progress goes to `progress_callback` when there is one; `now` gives the
// time elapsed_seconds is measured to. The toolkit writes the output WAV;
// a job whose toolkit call leaves no new file there (nothing, or an earlier
// job's file untouched) fails with "No audio generated" and the old file
// stays. `request_file` is the request document the job was read from, if
// any: no output may replace it. Every failure is thrown; files written
// before it stay and no report is written.
std::shared_ptr<IndexTTS1Runtime> run_synthesis(
    const common::Json& request, double started,
    std::shared_ptr<IndexTTS1Runtime> runtime = nullptr,
    const runner_kit::ProgressCallback& progress_callback = {},
    const WallClock& now = runner_kit::wall_clock_now,
    const std::optional<std::string>& request_file = std::nullopt);

// run_synthesis with the caller's `runtime` in place: a job that loads a
// new model puts it there as soon as the load is done, so that a job stopped
// after the load (a serve session's cancel) leaves the model with the caller.
void run_synthesis_keeping_model(const common::Json& request, double started,
                                 std::shared_ptr<IndexTTS1Runtime>& runtime,
                                 const runner_kit::ProgressCallback& progress_callback,
                                 const WallClock& now,
                                 const std::optional<std::string>& request_file);

}  // namespace velmora::parlance_runner
