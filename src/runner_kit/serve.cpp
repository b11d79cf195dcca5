#include "src/runner_kit/serve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/report_writer.h"
#include "src/platform/descriptors.h"
#include "src/platform/signals.h"

namespace velmora::runner_kit {
namespace {

using common::Json;

[[noreturn]] void throw_errno(std::string_view what) {
  common::throw_os_error(common::last_errno(), what);
}

const char* json_kind(const Json& value) {
  if (value.is_object()) return "object";
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_null()) return "null";
  return "number";
}

// check_readable as the line's error: "invalid JSON line: " and its message.
void readable_or_invalid_line(const Json& value, const Json& id) {
  try {
    common::check_readable(value);
  } catch (const common::Error& error) {
    throw ServeLineError(id, std::string("invalid JSON line: ") + error.what());
  }
}

std::string event_line(const Json& event) { return common::dumps_line(event) + "\n"; }

// A line with "cancel": its id must be one an event can carry, and it cannot
// ask for a job too (which of the two would the answer be for?).
ServeCancel parse_cancel_line(const Json& value, const Json& cancel) {
  Json line_id = nullptr;
  const auto id = value.find("id");
  if (id != value.end()) {
    try {
      common::check_readable(*id);
      line_id = *id;
    } catch (const common::Error&) {
    }
  }
  if (value.contains("request") || value.contains("request_path")) {
    throw ServeLineError(line_id,
                         "a line cannot both cancel a job and ask for one: \"cancel\" goes alone, "
                         "without \"request\" or \"request_path\"");
  }
  readable_or_invalid_line(cancel, nullptr);
  return ServeCancel{cancel};
}

ServeJob parse_job_line(const Json& value) {
  const auto id = value.find("id");
  if (id == value.end()) throw ServeLineError(nullptr, "a job line needs an \"id\"");
  // The session echoes the id in every event and reads the request path, so a
  // lone surrogate there refuses the line; elsewhere it is left to the job.
  readable_or_invalid_line(*id, nullptr);
  ServeJob job{*id, std::nullopt, std::nullopt};
  const auto request = value.find("request");
  const auto request_path = value.find("request_path");
  if ((request == value.end()) == (request_path == value.end())) {
    throw ServeLineError(job.id,
                         "a job line needs exactly one of \"request\" and \"request_path\"");
  }
  if (request != value.end()) {
    if (!request->is_object()) {
      throw ServeLineError(
          job.id, std::string("\"request\" must be a JSON object, not ") + json_kind(*request));
    }
    job.request = *request;
  } else {
    readable_or_invalid_line(*request_path, job.id);
    if (!request_path->is_string() || request_path->get_ref<const std::string&>().empty()) {
      throw ServeLineError(job.id, "\"request_path\" must be a non-empty string");
    }
    job.request_path = request_path->get<std::string>();
  }
  return job;
}

}  // namespace

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

ServeLine parse_serve_line(std::string_view line) {
  Json value;
  try {
    value = common::parse_json(line);
  } catch (const common::Error& error) {
    throw ServeLineError(nullptr, std::string("invalid JSON line: ") + error.what());
  }
  if (!value.is_object()) {
    throw ServeLineError(nullptr,
                         std::string("a job line must be a JSON object, not ") + json_kind(value));
  }
  const auto cancel = value.find("cancel");
  if (cancel != value.end()) return parse_cancel_line(value, *cancel);
  return parse_job_line(value);
}

std::string progress_event(const Json& id, int progress, const std::string& message,
                           const std::optional<std::string>& log_message) {
  Json event = Json::object();
  event["id"] = id;
  event["event"] = "progress";
  event["progress"] = progress;
  event["message"] = message;
  event["log_message"] = log_message ? Json(*log_message) : Json(nullptr);
  return event_line(event);
}

std::string chunk_event(const Json& id, const ChunkAudio& chunk) {
  Json event = Json::object();
  event["id"] = id;
  event["event"] = "chunk";
  event["index"] = chunk.index;
  event["count"] = chunk.count;
  event["path"] = chunk.path;
  event["start_seconds"] = chunk.start_seconds;
  event["duration_seconds"] = chunk.duration_seconds;
  return event_line(event);
}

std::string done_event(const Json& id, const std::string& report_path) {
  Json event = Json::object();
  event["id"] = id;
  event["event"] = "done";
  event["report_path"] = report_path;
  return event_line(event);
}

std::string failed_event(const Json& id, int status, const std::string& message) {
  Json event = Json::object();
  event["id"] = id;
  event["event"] = "failed";
  event["status"] = status;
  event["message"] = message;
  return event_line(event);
}

std::string cancelled_event(const Json& id) {
  Json event = Json::object();
  event["id"] = id;
  event["event"] = "cancelled";
  return event_line(event);
}

LineReader::LineReader(int fd, std::function<void()> on_interrupt,
                       std::function<void(const std::function<void()>&)> wait)
    : fd_(fd), on_interrupt_(std::move(on_interrupt)), wait_(std::move(wait)) {
  // A Ctrl+Z byte inside a line must not end the session (Windows text mode).
  platform::use_binary_mode(fd_);
}

bool LineReader::fill() {
  char chunk[65536];
  while (true) {
    long count = 0;
    int error = 0;
    // The wait checks first: a signal that came while the last job finished
    // ends the session before the wait for more input begins.
    const auto read_once = [&] {
      if (on_interrupt_) platform::wait_for_descriptor(fd_, platform::WaitFor::reading, on_interrupt_);
      count = platform::read_descriptor(fd_, chunk, sizeof chunk);
      error = count < 0 ? errno : 0;
    };
    if (wait_) {
      wait_(read_once);
    } else {
      read_once();
    }
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      return true;
    }
    if (count == 0) return false;
    if (error != EINTR && error != EAGAIN) {
      errno = error;
      throw_errno("<stdin>");
    }
  }
}

std::optional<std::string> LineReader::next() {
  while (true) {
    const std::size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      std::size_t stop = end;
      if (stop > start_ && buffer_[stop - 1] == '\r') --stop;
      std::string line = buffer_.substr(start_, stop - start_);
      start_ = end + 1;
      return line;
    }
    // Keep only the unfinished line before reading more.
    buffer_.erase(0, start_);
    start_ = 0;
    if (ended_ || !fill()) {
      ended_ = true;
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

EventWriter::EventWriter(int fd, std::function<void()> on_interrupt,
                         std::function<void(const std::function<void()>&)> wait)
    : fd_(fd), on_interrupt_(std::move(on_interrupt)), wait_(std::move(wait)) {}

bool EventWriter::write_chunks(std::string_view line, bool wait) const {
  while (!line.empty()) {
    // After the wait at least one page of a pipe is free, so a write of at
    // most PIPE_BUF bytes does not block (the events have no other writer).
    if (!platform::wait_for_descriptor(
            fd_, platform::WaitFor::writing, wait ? on_interrupt_ : nullptr,
            wait ? std::nullopt : std::optional<std::chrono::milliseconds>(0))) {
      return false;
    }
    const long count =
        platform::write_descriptor(fd_, line.data(), std::min(line.size(), EVENT_WRITE_STEP));
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("<stdout>");
    }
    line.remove_prefix(static_cast<std::size_t>(count));
    midline_ = !line.empty();
  }
  return true;
}

void EventWriter::write(std::string_view line) const {
  // A line left unfinished by an interrupt is ended first, so that the next
  // event still stands on a line of its own.
  if (midline_ && !write_chunks("\n", true)) return;
  const auto write_line = [&] { write_chunks(line, true); };
  if (wait_) {
    wait_(write_line);
  } else {
    write_line();
  }
}

void EventWriter::write_if_room(std::string_view line) const {
  if (midline_ && !write_chunks("\n", false)) return;
  write_chunks(line, false);
}

int take_stdout_for_events() {
  std::fflush(stdout);
  const int events = platform::duplicate_descriptor(1);
  if (events < 0) throw_errno("<stdout>");
  if (platform::duplicate_descriptor_onto(2, 1) < 0) throw_errno("<stdout>");
  return events;
}

namespace {

// A line the reader thread has read, in its turn: a job to run, or the
// failed event of a refused line.
struct QueuedLine {
  std::optional<ServeJob> job;
  std::string refusal;
};

// What the reader thread and the job thread share, under `lock`.
struct SessionQueue {
  std::mutex lock;
  std::deque<QueuedLine> waiting;
  // Answers to cancel lines, written before anything else the job thread
  // writes next.
  std::vector<std::string> answers;
  std::optional<Json> running;
  bool ended = false;
  std::exception_ptr read_error;
};

// Whether two ids are one JSON value: objects with the same members in any
// order (ordered_json's == would look at the order), numbers by value (2 is
// 2.0), a boolean never a number.
bool same_id(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_id(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Json& x, const Json& y) { return same_id(x, y); });
  }
  if (a.is_structured() || b.is_structured()) return false;
  return a == b;
}

// A cancel line: the running job with that id is asked to stop (its own end
// answers), else the first waiting one leaves the queue.
void take_cancel(const Json& id, SessionQueue& queue, const std::function<void()>& cancel_job) {
  if (queue.running && same_id(*queue.running, id)) {
    if (cancel_job) cancel_job();
    return;
  }
  const auto waiting =
      std::find_if(queue.waiting.begin(), queue.waiting.end(),
                   [&](const QueuedLine& line) { return line.job && same_id(line.job->id, id); });
  if (waiting != queue.waiting.end()) {
    queue.waiting.erase(waiting);
    queue.answers.push_back(cancelled_event(id));
  } else {
    queue.answers.push_back(failed_event(id, SERVE_LINE_REFUSED, std::string(NO_SUCH_JOB)));
  }
}

void take_line(const std::string& line, SessionQueue& queue,
               const std::function<void()>& cancel_job) {
  std::optional<ServeLine> parsed;
  std::string refusal;
  try {
    parsed = parse_serve_line(line);
  } catch (const ServeLineError& refused) {
    refusal = failed_event(refused.id(), SERVE_LINE_REFUSED, refused.what());
  }
  const std::lock_guard<std::mutex> held(queue.lock);
  if (!parsed) {
    queue.waiting.push_back({std::nullopt, std::move(refusal)});
  } else if (auto* job = std::get_if<ServeJob>(&*parsed)) {
    queue.waiting.push_back({std::move(*job), {}});
  } else {
    take_cancel(std::get<ServeCancel>(*parsed).id, queue, cancel_job);
  }
}

// The reader thread: it parses lines with our own JSON reader and never
// touches Python; every change it makes wakes the job thread's waits.
void read_lines(LineReader& input, SessionQueue& queue, const std::function<void()>& cancel_job) {
  std::exception_ptr error;
  try {
    while (const std::optional<std::string> line = input.next()) {
      if (is_blank_line(*line)) continue;
      take_line(*line, queue, cancel_job);
      platform::wake_waits();
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    const std::lock_guard<std::mutex> held(queue.lock);
    queue.read_error = error;
    queue.ended = true;
  }
  platform::wake_waits();
}

// Joins the reader thread once it has read the end of input; a session that
// an interrupt ends leaves it blocked in its read until the process ends, with
// the shared state it holds (and `cancel_job`, which must stay callable).
class ReaderThread {
 public:
  ReaderThread(std::shared_ptr<LineReader> input, std::shared_ptr<SessionQueue> queue,
               std::function<void()> cancel_job)
      : queue_(queue),
        thread_([input = std::move(input), queue = std::move(queue),
                 cancel_job = std::move(cancel_job)] { read_lines(*input, *queue, cancel_job); }) {}
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() {
    bool ended = false;
    {
      const std::lock_guard<std::mutex> held(queue_->lock);
      ended = queue_->ended;
    }
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<SessionQueue> queue_;
  std::thread thread_;
};

// The job thread's side of the queue.
class JobTurns {
 public:
  JobTurns(SessionQueue& queue, const EventWriter& events, const SessionHooks& hooks)
      : queue_(queue), events_(events), hooks_(hooks) {}

  // Writes the answers to cancel lines that came since the last call.
  void write_answers() const {
    std::vector<std::string> answers;
    {
      const std::lock_guard<std::mutex> held(queue_.lock);
      answers.swap(queue_.answers);
    }
    for (const std::string& answer : answers) events_.write(answer);
  }

  // Waits for the next line in its turn and takes it out of the queue (as
  // the running job when it is one), or returns nothing at the end of input.
  std::optional<QueuedLine> next() {
    for (;;) {
      const auto wait = [&] {
        platform::wait_until_ready(hooks_.on_interrupt, [&] {
          const std::lock_guard<std::mutex> held(queue_.lock);
          return !queue_.waiting.empty() || !queue_.answers.empty() || queue_.ended;
        });
      };
      if (hooks_.wait) {
        hooks_.wait(wait);
      } else {
        wait();
      }
      write_answers();
      const std::lock_guard<std::mutex> held(queue_.lock);
      if (!queue_.waiting.empty()) {
        QueuedLine line = std::move(queue_.waiting.front());
        queue_.waiting.pop_front();
        if (line.job) start(line.job->id);
        return line;
      }
      if (queue_.ended && queue_.answers.empty()) {
        if (queue_.read_error) std::rethrow_exception(queue_.read_error);
        return std::nullopt;
      }
    }
  }

  void job_ended() {
    const std::lock_guard<std::mutex> held(queue_.lock);
    queue_.running.reset();
    if (hooks_.forget_cancel) hooks_.forget_cancel();
  }

 private:
  // Under the lock, so that a cancel read from now on finds this job and
  // none finds the one before.
  void start(const Json& id) {
    queue_.running = id;
    if (hooks_.forget_cancel) hooks_.forget_cancel();
  }

  SessionQueue& queue_;
  const EventWriter& events_;
  const SessionHooks& hooks_;
};

}  // namespace

int serve_session(LineReader input, const EventWriter& events, const ServeJobRunner& run_job,
                  const SessionHooks& hooks) {
  const auto queue = std::make_shared<SessionQueue>();
  JobTurns turns(*queue, events, hooks);
  const ReaderThread reader(std::make_shared<LineReader>(std::move(input)), queue,
                            hooks.cancel_job);
  while (const std::optional<QueuedLine> line = turns.next()) {
    if (!line->job) {
      events.write(line->refusal);
      continue;
    }
    const ServeJob& job = *line->job;
    const ProgressCallback progress = [&](int percent, const std::string& message,
                                          const std::optional<std::string>& log_message) {
      turns.write_answers();
      events.write(progress_event(job.id, percent, message, log_message));
    };
    const ChunkCallback chunk = [&](const ChunkAudio& audio) {
      turns.write_answers();
      events.write(chunk_event(job.id, audio));
    };
    const JobOutcome outcome = run_job(job, progress, chunk);
    turns.job_ended();
    // After an interrupt nothing may wait for a reader that does not read.
    if (!outcome.job_end) turns.write_answers();
    if (outcome.cancelled) {
      events.write(cancelled_event(job.id));
    } else if (outcome.status == 0) {
      events.write(done_event(job.id, outcome.report_path));
    } else {
      const std::string event = failed_event(job.id, outcome.status, outcome.message);
      // After an interrupt the session ends now, even when nobody reads.
      if (outcome.job_end) {
        events.write_if_room(event);
      } else {
        events.write(event);
      }
    }
    if (outcome.job_end) std::rethrow_exception(outcome.job_end);
  }
  return 0;
}

}  // namespace velmora::runner_kit
