#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::common {

// Every failure a runner reports is one of these. what() is exactly the text the
// product sees after "... runner failed: "; kind() names the error class as a
// Python user would know it, for the unguarded "Kind: message" report and for
// translating back into a Python exception at the module boundary.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message), message_(message) {}
  explicit Error(const char* message) : Error(std::string(message)) {}
  virtual const char* kind() const noexcept { return "RuntimeError"; }
  // The whole message: what() ends at a NUL, which a path in it may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// A value of the wrong form: a request that is not an object, a speed that is
// not a number, invalid UTF-8.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A document json.loads refuses. Besides the full text ("Expecting value:
// line 1 column 1 (char 0)") it keeps the parts Python's json.JSONDecodeError
// holds: the bare message, the document and the position in code points.
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string text, std::string msg, std::string document, std::size_t pos)
      : ValueError(std::move(text)),
        msg_(std::move(msg)),
        document_(std::move(document)),
        pos_(pos) {}
  const std::string& msg() const noexcept { return msg_; }
  const std::string& document() const noexcept { return document_; }
  std::size_t pos() const noexcept { return pos_; }
  const char* kind() const noexcept override { return "JSONDecodeError"; }

 private:
  std::string msg_;
  std::string document_;
  std::size_t pos_;
};

// Bytes a text codec refuses, as Python's UnicodeDecodeError: what() is its
// text ("'utf-8' codec can't decode byte 0xff in position 0: invalid start
// byte"), and the parts are kept for Python callers.
class UnicodeDecodeError : public ValueError {
 public:
  UnicodeDecodeError(std::string encoding, std::string object, std::size_t start, std::size_t end,
                     std::string reason);
  const std::string& encoding() const noexcept { return encoding_; }
  const std::string& object() const noexcept { return object_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* kind() const noexcept override { return "UnicodeDecodeError"; }

 private:
  std::string encoding_;
  std::string object_;
  std::size_t start_;
  std::size_t end_;
  std::string reason_;
};

// A value of the wrong type: a path given as a number, params given as a list.
class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
};

// A number too large for the conversion asked of it, as Python's int to float:
// "int too large to convert to float".
class OverflowError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "OverflowError"; }
};

// A division by zero, as Python's true division of two integers words it:
// "division by zero".
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ZeroDivisionError"; }
};

// An operation the value does not have, as Python's `params.get` on a list:
// "'list' object has no attribute 'get'".
class AttributeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AttributeError"; }
};

// A required request key is missing. The message is the key's repr, as Python
// prints a KeyError: 'model_id' (the thrower forms it, so that this file
// depends on nothing above it).
class KeyError : public Error {
 public:
  KeyError(std::string key, std::string message)
      : Error(std::move(message)), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }
  const char* kind() const noexcept override { return "KeyError"; }

 private:
  std::string key_;
};

// A failure of the operating system: unreadable file, unwritable directory, a
// child process that cannot be started. When it comes from a system error
// number it keeps that number, its text and the file name, so that Python
// sees the OSError subclass the number selects (IsADirectoryError for EISDIR,
// PermissionError for EACCES, ...) with its errno and filename attributes.
class OSError : public Error {
 public:
  using Error::Error;
  OSError(std::string message, int errno_value, std::string strerror_text, std::string filename)
      : Error(std::move(message)),
        errno_value_(errno_value),
        strerror_text_(std::move(strerror_text)),
        filename_(std::move(filename)) {}
  // The POSIX error number, or 0 when the error came from none.
  int errno_value() const noexcept { return errno_value_; }
  const std::string& strerror_text() const noexcept { return strerror_text_; }
  const std::string& filename() const noexcept { return filename_; }
  const char* kind() const noexcept override;

 private:
  int errno_value_ = 0;
  std::string strerror_text_;
  std::string filename_;
};

// A file or directory that must exist does not (an OSError, as in Python).
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// A copy whose source and destination are one file (Python's
// shutil.SameFileError).
class SameFileError : public OSError {
 public:
  using OSError::OSError;
  const char* kind() const noexcept override { return "SameFileError"; }
};

// A copy from a file that is not a regular file, such as a named pipe (Python's
// shutil.SpecialFileError).
class SpecialFileError : public OSError {
 public:
  using OSError::OSError;
  const char* kind() const noexcept override { return "SpecialFileError"; }
};

// A child program ran and ended with a non-zero status; Python callers see
// subprocess.CalledProcessError with `returncode` = status and `cmd` = argv.
class ProcessError : public Error {
 public:
  ProcessError(std::string message, std::int64_t status, std::vector<std::string> argv = {})
      : Error(std::move(message)), status_(status), argv_(std::move(argv)) {}
  std::int64_t status() const noexcept { return status_; }
  const std::vector<std::string>& argv() const noexcept { return argv_; }
  const char* kind() const noexcept override { return "CalledProcessError"; }

 private:
  std::int64_t status_;
  std::vector<std::string> argv_;
};

// `message` as a failure line shows it: a line break inside it (a path or a
// toolkit text holding one) is written as the escape \n or \r, so the line
// the product reads is the whole message and nothing else looks like a line
// of its own.
std::string failure_line_text(std::string_view message);

}  // namespace velmora::common
