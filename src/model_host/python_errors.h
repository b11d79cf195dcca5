#pragma once

#include <exception>
#include <string>
#include <utility>

#include "src/common/errors.h"
#include "src/model_host/object.h"
#include "src/platform/console.h"

namespace velmora::model_host {

// A Python exception that reached C++. what() is the exception's str(), so a
// failure line shows what Python would show; the type and the formatted call
// trace stay available, and the original exception object is kept so that a
// guest module can raise it again unchanged.
class PythonError : public common::Error {
 public:
  PythonError(std::string message, std::string type_name, std::string traceback_text,
              Object exception);
  const char* kind() const noexcept override { return type_name_.c_str(); }
  const std::string& type_name() const noexcept { return type_name_; }
  // "Traceback (most recent call last): ..." as Python prints it.
  const std::string& traceback_text() const noexcept { return traceback_text_; }
  // The exception object itself.
  const Object& exception() const noexcept { return exception_; }

 private:
  std::string type_name_;
  std::string traceback_text_;
  Object exception_;
};

// The module cannot be found or loaded: ImportError or one of its subclasses.
class ImportFailure : public PythonError {
 public:
  using PythonError::PythonError;
};

// KeyboardInterrupt or SystemExit: not an ordinary error. A job's error guard
// lets these pass; a console program ends the way Python would.
class JobEnd : public std::exception {
 public:
  explicit JobEnd(Object exception) : exception_(std::move(exception)) {}
  const Object& exception() const noexcept { return exception_; }

 private:
  Object exception_;
};

// The exit status of a program whose job was ended by Ctrl+C.
inline constexpr int INTERRUPTED_EXIT_STATUS = platform::INTERRUPTED_EXIT_STATUS;

// Ctrl+C: KeyboardInterrupt was raised.
class Interrupted : public JobEnd {
 public:
  using JobEnd::JobEnd;
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

// SystemExit was raised: the process should end with `status`; `message` is
// what Python prints for a non-integer exit code (empty for none).
class ExitRequested : public JobEnd {
 public:
  ExitRequested(Object exception, int status, std::string message)
      : JobEnd(std::move(exception)), status_(status), message_(std::move(message)) {}
  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return "SystemExit"; }

 private:
  int status_;
  std::string message_;
};

// A served job stopped by its session's cancel (cancel_job): neither a
// failure nor the end of the session. Thrown by check_interrupts, the job's
// own safe points, so a job's error guards must let it pass as they let
// JobEnd pass.
class JobCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "job cancelled"; }
};

}  // namespace velmora::model_host
