#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_value.h"
#include "src/runner_kit/progress.h"

namespace velmora::runner_kit {

// Where the runner writes its failure line: the console program writes to the
// process's standard error, the Python module to sys.stderr.
struct Console {
  std::function<void(std::string_view)> err;
};

// One job of the one-job program: the request document, its wall-clock start
// time and the path text of the file it was read from (which no output may
// replace). Every failure is thrown.
using Job = std::function<void(const common::Json& request, double started,
                               const std::string& request_file)>;

// The jobs of one serve session and what they keep between them (a loaded
// model).
class ServeJobs {
 public:
  virtual ~ServeJobs() = default;
  // Runs one job whose read keys have passed the lone-surrogate check and
  // returns the report path it wrote; `request_file` is the file the line
  // named, if any. Every failure is thrown.
  virtual std::string run(const common::Json& request, double started,
                          const ProgressCallback& progress, const ChunkCallback& chunk,
                          const std::optional<std::string>& request_file) = 0;
  // Runs once a failed job's event is answered and its error is gone (its
  // traceback may hold the last reference to a model the job loaded): the
  // place to release what the failed job dropped.
  virtual void after_failure() {}
};

// What one runner brings to the frame every runner runs in: its names and
// messages, the keys its job reads and its job, once alone and as a serve
// session. Each runner defines one, in its entry.cpp.
struct Runner {
  // The program name shown when the command line gives none.
  std::string name;
  // The description --help prints.
  std::string description;
  // Starts the line of a failed job ("CosyVoice3 runner failed: ").
  std::string failure_prefix;
  // Whether a failed job's traceback follows its failure line.
  bool traceback = false;
  // Whether the request document may be any JSON value, the job then refusing
  // what is not a mapping; otherwise any other top-level value fails the
  // reading with "Request JSON must be an object".
  bool any_request_value = false;
  // The request keys the job reads: a lone surrogate text under one of them
  // is refused with the request, before the job; one under another key is
  // never examined.
  std::vector<const char*> read_keys;
  // The one-job program's job.
  Job job;
  // A new serve session's jobs.
  std::function<std::unique_ptr<ServeJobs>()> serve_jobs;
  // Whether a serve session ended by Ctrl+C or SIGTERM writes the stop's line
  // and returns its status instead of letting it pass: a runner whose Python
  // module is its program (python -m) would otherwise die by the signal.
  bool serve_stop_returns_status = false;
};

}  // namespace velmora::runner_kit
