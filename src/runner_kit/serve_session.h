#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "src/runner_kit/entry.h"
#include "src/runner_kit/progress.h"

namespace velmora::runner_kit {

// The last line Python prints for an error nothing caught: "Kind: message".
std::string unhandled_error_line(const std::exception& error);

// Thrown by a job for a failure the one-job program does not guard (the ASR
// runner's report writing): a served job's failed event's message is what()
// as it is, the "Kind: message" line of unhandled_error_line, with no prefix;
// the one-job program lets the original error pass as it is.
class UnguardedFailure : public std::runtime_error {
 public:
  // `error` is the exception being handled.
  explicit UnguardedFailure(const std::exception& error)
      : std::runtime_error(unhandled_error_line(error)), original_(std::current_exception()) {}
  const std::exception_ptr& original() const noexcept { return original_; }

 private:
  std::exception_ptr original_;
};

// How a runner's served jobs fail and read their request files.
struct ServeSettings {
  // Starts the message of an ordinary job failure, as the one-job program's
  // failure line does ("CosyVoice3 runner failed: ").
  std::string failure_prefix;
  // Whether the failure's traceback also goes to standard error.
  bool traceback = false;
  // Reads a "request_path" job's request as the one-job program reads --request.
  std::function<common::Json(const std::string& path)> load_request;
  // Runs after a job ended in a failed event of status 1, once the job's
  // error is gone (its traceback may hold the last reference to a model the
  // job loaded): a runner releases there what the failed job dropped.
  std::function<void()> after_failure;
};

// One served job: runs `request` (started at wall-clock `started`, read from
// the file `request_file` when the line named one) with progress going to
// the callback, and returns the report path it wrote. Every failure is thrown.
using ServedJob = std::function<std::string(const common::Json& request, double started,
                                            const ProgressCallback& progress,
                                            const std::optional<std::string>& request_file)>;

// A served job that may also write chunk files as it goes: each is reported to
// `chunk` as soon as it is written.
using ChunkedServedJob = std::function<std::string(
    const common::Json& request, double started, const ProgressCallback& progress,
    const ChunkCallback& chunk, const std::optional<std::string>& request_file)>;

// Runs a serve session on this process's standard input and output: standard
// output is kept for the event lines (descriptor 1 then points at standard
// error), the interpreter is started and SIGTERM set to end a job as SystemExit
// 143, then jobs run one at a time until the end of input (returns 0). An
// ordinary failure of a job becomes its failed event (status 1, the one-job
// program's failure line; errors reading a request file as "Kind: message");
// Ctrl+C or SIGTERM gets a failed event with status 130 or 143 and then
// propagates as model_host::Interrupted or model_host::ExitRequested. Chunk
// files a ChunkedServedJob reports become chunk events between its progress
// events. A cancel line for the running job makes its next
// model_host::check_interrupts throw model_host::JobCancelled, which becomes
// its cancelled event; the job must keep a model it has loaded by then.
int serve(const ServeSettings& settings, const Console& console, const ChunkedServedJob& job);
int serve(const ServeSettings& settings, const Console& console, const ServedJob& job);

}  // namespace velmora::runner_kit
