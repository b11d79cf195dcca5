#pragma once

#include "src/runner_kit/runner.h"

namespace velmora::parlance_runner {

// The IndexTTS1 runner in the runner frame (runner_kit::run_runner), as the
// CosyVoice3 runner, but a failure is written as "IndexTTS1 runner failed:
// <message>" followed by the failure's traceback, in one job and in a serve
// session alike.
extern const runner_kit::Runner RUNNER;

}  // namespace velmora::parlance_runner
