// The Windows command line, built on every platform so that it is tested on
// every platform.
#include "src/platform/native_processes.h"

namespace velmora::platform {
namespace {

// One argument in the quoting of list2cmdline.
void append_windows_argument(std::string& out, const std::string& arg) {
  const bool need_quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (need_quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
  }
  out.append(backslashes, '\\');
  if (need_quote) {
    // Doubled so that the closing quote is not escaped by them.
    out.append(backslashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    append_windows_argument(line, arg);
  }
  return line;
}

}  // namespace velmora::platform
