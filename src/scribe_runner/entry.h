#pragma once

#include "src/runner_kit/runner.h"

namespace velmora::scribe_runner {

// The FunASR runner in the runner frame (runner_kit::run_runner). Its request
// may be any JSON value (common::load_request_document; transcribe refuses
// what is not a mapping). A job transcribes, then writes the subtitle files
// the request asks for and the report, each after creating its folder chain
// and replacing an existing file atomically. A report path naming the audio
// file or a folder is refused after the job's own checks of the toolkit and
// its four paths, before the model is built. When that check or transcribe
// fails, "FunASR failed: <message>" (line breaks in the message escaped) is
// the one line written and no report is written; a failure writing the
// outputs (a report path that is not a text is a TypeError there) is not
// guarded (runner_kit::UnguardedFailure). A serve session keeps the
// recognition model between jobs and, ended by Ctrl+C or SIGTERM, gives 130
// or 143.
extern const runner_kit::Runner RUNNER;

}  // namespace velmora::scribe_runner
