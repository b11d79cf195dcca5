/*
 * Builds the texts of Python-style errors: the OSError subclass name for an errno, the
 * UnicodeDecodeError message, and a one-line form of a failure message.
 */
#include "src/common/errors.h"

#include <cerrno>

namespace velmora::common {

// The subclass Python's OSError constructor picks for an error number.
const char* OSError::kind() const noexcept {
  // EACCES and EPERM both give PermissionError; any number not listed stays plain OSError.
  switch (errno_value_) {
    case ENOENT: return "FileNotFoundError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    default: return "OSError";
  }
}

namespace {

std::string unicode_decode_error_text(const std::string& encoding, const std::string& object,
                                      std::size_t start, std::size_t end,
                                      const std::string& reason) {
  const std::string prefix = "'" + encoding + "' codec can't decode ";
  // One in-range byte is shown as two lowercase hex digits, as in byte 0xff in position 3;
  // otherwise the exclusive end is shown inclusive, so start 2 and end 5 give "bytes in position
  // 2-4".
  if (end == start + 1 && start < object.size()) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(object[start]);
    return prefix + "byte 0x" + HEX[byte >> 4] + HEX[byte & 0xF] + " in position " +
           std::to_string(start) + ": " + reason;
  }
  return prefix + "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1) +
         ": " + reason;
}

}  // namespace

// The base is initialized before the members, so the message is formed from the parameters before
// they are moved into the fields.
UnicodeDecodeError::UnicodeDecodeError(std::string encoding, std::string object, std::size_t start,
                                       std::size_t end, std::string reason)
    : ValueError(unicode_decode_error_text(encoding, object, start, end, reason)),
      encoding_(std::move(encoding)),
      object_(std::move(object)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

std::string failure_line_text(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  // Only newline and carriage return become the two-character escapes \n and \r, so a two-line
  // message becomes one line; every other character passes unchanged.
  for (const char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace velmora::common
