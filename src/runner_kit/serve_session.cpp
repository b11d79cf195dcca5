/*
 * Wraps a runner's job function in a serve session. serve claims standard output for events,
 * starts the interpreter, makes SIGTERM end jobs, and hands serve_session a runner that calls
 * run_one for each job line. run_one turns every way a job ends into a JobOutcome: a JobEnd keeps
 * its exception to be rethrown after its event, JobCancelled becomes a cancelled outcome, and
 * other errors become status 1 with a message line.
 */
#include "src/runner_kit/serve_session.h"

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/report_parts.h"
#include "src/runner_kit/serve.h"

namespace velmora::runner_kit {
namespace {

// A job ended by Ctrl+C or SIGTERM: its failed event, then the end itself.
JobOutcome ended(const model_host::JobEnd& end) {
  JobOutcome outcome;
  // Only called from a JobEnd catch block, so current_exception() is that end.
  outcome.job_end = std::current_exception();
  if (const auto* exit = dynamic_cast<const model_host::ExitRequested*>(&end)) {
    outcome.status = exit->status();
    // An exit request with no message reads like Python's, e.g. status 143 gives "SystemExit:
    // 143".
    outcome.message =
        exit->message().empty() ? "SystemExit: " + std::to_string(exit->status()) : exit->message();
  } else {
    outcome.status = model_host::INTERRUPTED_EXIT_STATUS;
    outcome.message = "KeyboardInterrupt";
  }
  return outcome;
}

JobOutcome cancelled() {
  JobOutcome outcome;
  outcome.cancelled = true;
  return outcome;
}

JobOutcome failed(std::string message) {
  JobOutcome outcome;
  outcome.status = SERVE_JOB_FAILED;
  outcome.message = std::move(message);
  return outcome;
}

JobOutcome run_one(const ServeSettings& settings, const Console& console,
                   const ChunkedServedJob& job, const ServeJob& line,
                   const ProgressCallback& progress, const ChunkCallback& chunk) {
  common::Json request;
  try {
    // Loading the request file has its own try, so its errors get the unprefixed "Kind: message"
    // line instead of failure_prefix.
    request = line.request ? *line.request : settings.load_request(*line.request_path);
  } catch (const model_host::JobEnd& end) {
    return ended(end);
  } catch (const model_host::JobCancelled&) {
    return cancelled();
  } catch (const std::exception& error) {
    return failed(unhandled_error_line(error));
  }
  const double started = wall_clock_now();
  JobOutcome outcome;
  try {
    outcome.report_path = job(request, started, progress, chunk, line.request_path);
  } catch (const model_host::JobEnd& end) {
    return ended(end);
  } catch (const model_host::JobCancelled&) {
    return cancelled();
  } catch (const UnguardedFailure& error) {
    return failed(error.what());
  } catch (const std::exception& error) {
    if (settings.traceback) console.err(traceback_text(error));
    return failed(failure_line(settings.failure_prefix, error));
  }
  return outcome;
}

}  // namespace

std::string unhandled_error_line(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const common::Error*>(&error)) {
    return std::string(ours->kind()) + ": " + error.what();
  }
  return std::string("Error: ") + error.what();
}

int serve(const ServeSettings& settings, const Console& console, const ChunkedServedJob& job) {
  // Event lines wait for signals only: a cancel stops a job at its own safe
  // points, never in the middle of a line.
  const EventWriter events(take_stdout_for_events(), model_host::check_signals,
                           model_host::without_gil);
  model_host::ensure_interpreter();
  model_host::print_to_stderr();
  model_host::end_job_on_sigterm();
  const SessionHooks hooks{model_host::check_signals, model_host::without_gil,
                           model_host::cancel_job, model_host::forget_job_cancel};
  return serve_session(
      LineReader(0, {}), events,
      [&](const ServeJob& line, const ProgressCallback& progress, const ChunkCallback& chunk) {
        JobOutcome outcome = run_one(settings, console, job, line, progress, chunk);
        // run_one has returned, so the job's caught error is already destroyed when after_failure
        // runs.
        if (outcome.status == SERVE_JOB_FAILED && settings.after_failure) {
          // A stop during the release still answers the failed job first.
          try {
            settings.after_failure();
          } catch (const model_host::JobEnd&) {
            outcome.job_end = std::current_exception();
          }
        }
        return outcome;
      },
      hooks);
}

int serve(const ServeSettings& settings, const Console& console, const ServedJob& job) {
  return serve(settings, console,
               ChunkedServedJob([&](const common::Json& request, double started,
                                    const ProgressCallback& progress, const ChunkCallback&,
                                    const std::optional<std::string>& request_file) {
                 return job(request, started, progress, request_file);
               }));
}

}  // namespace velmora::runner_kit
