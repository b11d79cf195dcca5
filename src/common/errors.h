#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::common {

// Every failure a runner reports is one of these. what() is exactly the text the
// product sees after "... runner failed: "; kind() names the error class as a
// Python user would know it, for the unguarded "Kind: message" report and for
// translating back into a Python exception at the module boundary.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "RuntimeError"; }
};

// A value of the wrong form: a request that is not an object, a speed that is
// not a number, invalid UTF-8.
class ValueError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ValueError"; }
};

// A value of the wrong type: a path given as a number, params given as a list.
class TypeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TypeError"; }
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
// child process that cannot be started.
class OSError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "OSError"; }
};

// A file or directory that must exist does not (an OSError, as in Python).
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// A child program ran and ended with a non-zero status.
class ProcessError : public Error {
 public:
  ProcessError(std::string message, int status) : Error(std::move(message)), status_(status) {}
  int status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "CalledProcessError"; }

 private:
  int status_;
};

}  // namespace velmora::common
