#include "src/runner_kit/serve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/report_writer.h"
#include "src/platform/descriptors.h"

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

}  // namespace

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

ServeJob parse_serve_line(std::string_view line) {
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
      platform::wait_for_descriptor(fd_, platform::WaitFor::reading, on_interrupt_);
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

int serve_session(LineReader& input, const EventWriter& events, const ServeJobRunner& run_job) {
  while (const std::optional<std::string> line = input.next()) {
    if (is_blank_line(*line)) continue;
    ServeJob job;
    try {
      job = parse_serve_line(*line);
    } catch (const ServeLineError& refused) {
      events.write(failed_event(refused.id(), SERVE_LINE_REFUSED, refused.what()));
      continue;
    }
    const ProgressCallback progress = [&](int percent, const std::string& message,
                                          const std::optional<std::string>& log_message) {
      events.write(progress_event(job.id, percent, message, log_message));
    };
    const ChunkCallback chunk = [&](const ChunkAudio& audio) {
      events.write(chunk_event(job.id, audio));
    };
    const JobOutcome outcome = run_job(job, progress, chunk);
    if (outcome.status == 0) {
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
