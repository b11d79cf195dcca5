#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/common/json_value.h"
#include "src/runner_kit/progress.h"

// Serve mode: a runner reads jobs from standard input, one JSON object per
// line, runs them one at a time and answers with JSON event lines on the
// original standard output. This part needs no Python: reading lines,
// checking their shape, writing events and the session loop.
namespace velmora::runner_kit {

// The command-line argument that starts a serve session instead of one job.
inline constexpr std::string_view SERVE_OPTION = "--serve";

// Exit status of a line the protocol refuses, and of a job that failed.
inline constexpr int SERVE_LINE_REFUSED = 2;
inline constexpr int SERVE_JOB_FAILED = 1;

// One job line: {"id": <any JSON value>, "request": {...}} or
// {"id": ..., "request_path": "<path>"}.
struct ServeJob {
  common::Json id;
  std::optional<common::Json> request;
  std::optional<std::string> request_path;
};

// One cancel line: {"cancel": <the id of the job to stop>}.
struct ServeCancel {
  common::Json id;
};

using ServeLine = std::variant<ServeJob, ServeCancel>;

// The failed event's message for a cancel that names no running or waiting job.
inline constexpr std::string_view NO_SUCH_JOB = "no job with this id is running or waiting";

// A line that is not valid JSON or has the wrong shape. `id` is the line's
// id when one could be read, else null.
class ServeLineError : public std::exception {
 public:
  ServeLineError(common::Json id, std::string message)
      : id_(std::move(id)), message_(std::move(message)) {}
  const common::Json& id() const noexcept { return id_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  common::Json id_;
  std::string message_;
};

// Reads one input line (without its line break): a cancel line when it has a
// "cancel" member, else a job line. Throws ServeLineError for invalid UTF-8 or
// JSON, a value that is not an object, a cancel line that also has "request"
// or "request_path" or whose id holds a lone surrogate, a job line without
// "id", and a job line with anything but exactly one of "request" (an object)
// or "request_path" (a string). Other members are ignored.
ServeLine parse_serve_line(std::string_view line);

// Whether the line holds nothing but JSON whitespace; such lines are skipped.
bool is_blank_line(std::string_view line);

// The event lines, each one JSON object ending with "\n".
std::string progress_event(const common::Json& id, int progress, const std::string& message,
                           const std::optional<std::string>& log_message);
// A chunk event: {"id", "event": "chunk", "index", "count", "path",
// "start_seconds", "duration_seconds"}.
std::string chunk_event(const common::Json& id, const ChunkAudio& chunk);
std::string done_event(const common::Json& id, const std::string& report_path);
std::string failed_event(const common::Json& id, int status, const std::string& message);
std::string cancelled_event(const common::Json& id);

// Reads lines from a file descriptor with read(2), bytes as they are (the
// descriptor is put in binary mode on Windows), each read after a wait that a
// signal wakes (platform::wait_for_descriptor): `on_interrupt` runs before it
// blocks and after each wake-up (it may throw to end the session). `wait`
// wraps each wait and read (a host releases its interpreter lock there).
// Without `on_interrupt` each read blocks in read(2) alone and leaves the
// process-wide wake-up to other threads: a session's reader thread reads so.
class LineReader {
 public:
  LineReader(int fd, std::function<void()> on_interrupt,
             std::function<void(const std::function<void()>&)> wait = {});

  // The next line without its "\n" (and without a "\r" before it), or
  // nothing at the end of input. A last line without a line break counts.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  std::function<void()> on_interrupt_;
  std::function<void(const std::function<void()>&)> wait_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Writes whole event lines to a file descriptor, each piece after a wait
// that a signal wakes, as LineReader reads: a reader that does not read
// cannot hold off an interrupt. Throws common::OSError when the reader is
// gone.
class EventWriter {
 public:
  explicit EventWriter(int fd, std::function<void()> on_interrupt = {},
                       std::function<void(const std::function<void()>&)> wait = {});
  void write(std::string_view line) const;

  // Writes `line` only as far as it goes without waiting (the last event of
  // a session that an interrupt ends).
  void write_if_room(std::string_view line) const;

 private:
  static constexpr std::size_t EVENT_WRITE_STEP = 4096;  // PIPE_BUF on Linux

  bool write_chunks(std::string_view line, bool wait) const;

  int fd_;
  std::function<void()> on_interrupt_;
  std::function<void(const std::function<void()>&)> wait_;
  mutable bool midline_ = false;
};

// Gives standard output to the protocol alone: returns a duplicate of
// descriptor 1 for the event lines and points descriptor 1 at standard error,
// so whatever else the process prints (toolkits, torch, Python) lands there.
// The duplicate writes bytes as they are and is not inherited: a child left
// running (ffmpeg) cannot keep the event stream open.
// Throws common::OSError when the descriptors cannot be duplicated.
int take_stdout_for_events();

// What became of one job.
struct JobOutcome {
  bool cancelled = false;      // stopped by a cancel line: a cancelled event
  int status = 0;              // 0 done, else the failed event's status
  std::string report_path;     // when done
  std::string message;         // when failed: the line the one-shot program prints
  std::exception_ptr job_end;  // an interrupt or exit request, thrown after its event
};

// Runs one job line; progress and chunk files go to the callbacks it is given.
using ServeJobRunner =
    std::function<JobOutcome(const ServeJob& job, const ProgressCallback&, const ChunkCallback&)>;

// What a session needs from its host besides lines and events. Every member
// may be empty.
struct SessionHooks {
  // The host's interrupt check for the wait for the next line (it throws to
  // end the session), and the wrapper of that wait, as LineReader has them.
  std::function<void()> on_interrupt;
  std::function<void(const std::function<void()>&)> wait;
  // Asks the running job to stop at its next safe point, where it returns a
  // cancelled outcome. Called on the reader thread: it must not touch Python,
  // and must stay callable after an interrupt ended the session, since that
  // thread is left to the process's end.
  std::function<void()> cancel_job;
  // Forgets that request; called as each job starts and ends.
  std::function<void()> forget_cancel;
};

// The session: a reader thread reads `input` (which should have no
// on_interrupt: see LineReader) until the end of input, while this thread
// runs the jobs one at a time in their order, answering each with its
// progress and chunk events and then one done, failed or cancelled event; a
// refused line gets a failed event with status 2 in its turn and the session
// goes on. A cancel line stops the running job with that id (hooks.cancel_job)
// or takes a waiting one out of the queue (a cancelled event at once), else it
// gets a failed event with status 2 (NO_SUCH_JOB). Events are written on this
// thread only. Returns 0 once the end of input is read and every job read
// before it has ended. A job that ended by interrupt or exit request gets a
// failed event with that status, then the interrupt is rethrown; the reader
// thread is then left to the process's end.
int serve_session(LineReader input, const EventWriter& events, const ServeJobRunner& run_job,
                  const SessionHooks& hooks = {});

}  // namespace velmora::runner_kit
