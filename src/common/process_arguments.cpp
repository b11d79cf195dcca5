#include "src/common/process_arguments.h"

#include <string>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"
#include "src/platform/native_arguments.h"

namespace velmora::common {

std::vector<std::string> process_arguments(int argc, char** argv) {
  if (platform::arguments_in_argv()) return std::vector<std::string>(argv, argv + argc);
  // The wide command line is the only source: when Windows cannot split it,
  // that is an error rather than a silent mix of encodings.
  std::error_code error;
  const std::vector<std::u16string> wide = platform::wide_command_line_arguments(error);
  if (error) {
    throw OSError("cannot read the command line (Windows error " + std::to_string(error.value()) +
                  ")");
  }
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    try {
      arguments.push_back(utf16_to_utf8(wide[i]));
    } catch (const ValueError& failure) {
      throw ValueError("command-line argument " + std::to_string(i) + ": " + failure.what());
    }
  }
  return arguments;
}

}  // namespace velmora::common
