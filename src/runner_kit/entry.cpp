/*
 * Entry points of a runner program: run_runner sends a lone serve option to serve_runner and
 * anything else to run_guarded_main. The one-job path reads the request before noting the start
 * time. It turns an ordinary job error into a failure line, plus an optional traceback, on stderr
 * with status 1. A serve session creates the runner's ServeJobs once and wraps its job with the
 * read-key check. It hands serve the settings for failure text, request loading and the
 * after-failure release.
 */
#include "src/runner_kit/entry.h"

#include "src/common/command_line.h"
#include "src/common/errors.h"
#include "src/common/request_document.h"
#include "src/model_host/python_errors.h"
#include "src/runner_kit/command_line.h"
#include "src/runner_kit/report_parts.h"
#include "src/runner_kit/serve_session.h"

namespace velmora::runner_kit {
namespace {

// The serve session's job: the runner's, after the check of its read keys.
ChunkedServedJob checked_serve_job(const Runner& runner, ServeJobs& jobs) {
  // Captures runner and jobs by reference; both outlive the serve call in serve_session_of that
  // uses this job.
  return [&runner, &jobs](const common::Json& request, double started,
                          const ProgressCallback& progress, const ChunkCallback& chunk,
                          const std::optional<std::string>& request_file) {
    common::check_readable_members(request, runner.read_keys);
    return jobs.run(request, started, progress, chunk, request_file);
  };
}

int serve_session_of(const Runner& runner, const Console& console) {
  // One ServeJobs serves the whole session, so a model it keeps survives between requests and is
  // destroyed when serve returns.
  const std::unique_ptr<ServeJobs> jobs = runner.serve_jobs();
  const ServeSettings settings{
      runner.failure_prefix, runner.traceback,
      [&runner](const std::string& path) { return load_runner_request(runner, path); },
      [&jobs] { jobs->after_failure(); }};
  return serve(settings, console, checked_serve_job(runner, *jobs));
}

}  // namespace

int run_runner(const std::vector<std::string>& arguments, const std::string& prog,
               const Console& console, const Runner& runner) {
  if (serve_requested(arguments)) return serve_runner(runner, console);
  return run_guarded_main(arguments, prog, console, runner);
}

int run_guarded_main(const std::vector<std::string>& arguments, const std::string& prog,
                     const Console& console, const Runner& runner) {
  const JobRequest job = read_job_request(arguments, prog, runner);
  const double started = wall_clock_now();
  try {
    runner.job(job.request, started, job.path);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const UnguardedFailure& failure) {
    // The wrapper is unwrapped: the exception it carries propagates in its place.
    std::rethrow_exception(failure.original());
  } catch (const std::exception& error) {
    std::string text = failure_line(runner.failure_prefix, error) + "\n";
    if (runner.traceback) text += traceback_text(error);
    console.err(text);
    return 1;
  }
  return 0;
}

int serve_runner(const Runner& runner, const Console& console) {
  // Without serve_stop_returns_status, interrupts and exit requests reach the caller unchanged.
  if (!runner.serve_stop_returns_status) return serve_session_of(runner, console);
  try {
    return serve_session_of(runner, console);
  } catch (const model_host::Interrupted&) {
    console.err("KeyboardInterrupt\n");
    return model_host::INTERRUPTED_EXIT_STATUS;
  } catch (const model_host::ExitRequested& exit) {
    // An exit with an empty message writes nothing and only gives its status.
    if (!exit.message().empty()) console.err(exit.message() + "\n");
    return exit.status();
  }
}

std::string failure_line(std::string_view prefix, const std::exception& error) {
  // Our own errors give their message(); any other exception falls back to what().
  const auto* ours = dynamic_cast<const common::Error*>(&error);
  return std::string(prefix) + common::failure_line_text(ours ? ours->message() : error.what());
}

std::string traceback_text(const std::exception& error) {
  if (const auto* python = dynamic_cast<const model_host::PythonError*>(&error)) {
    if (!python->traceback_text().empty()) return python->traceback_text();
  }
  const auto* ours = dynamic_cast<const common::Error*>(&error);
  // Errors that are neither Python's nor common::Error are labelled RuntimeError; the last line is
  // always the kind, a colon and what().
  const std::string kind = ours != nullptr ? ours->kind() : "RuntimeError";
  return "Traceback (most recent call last):\n  run_synthesis (native code)\n" + kind + ": " +
         error.what() + "\n";
}

}  // namespace velmora::runner_kit
