#pragma once

#include "src/runner_kit/runner.h"

namespace velmora::cadence_runner {

// The CosyVoice3 runner in the runner frame (runner_kit::run_runner): one job
// runs run_synthesis without runtime or callback, and a failure is printed as
// "CosyVoice3 runner failed: <message>"; a serve session keeps the loaded
// model between jobs (runner_kit::KeptRuntime).
extern const runner_kit::Runner RUNNER;

}  // namespace velmora::cadence_runner
