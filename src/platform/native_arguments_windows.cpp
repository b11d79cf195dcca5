// The process's arguments on Windows: the wide command line.
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <cwchar>
#include <memory>

#include "src/platform/error_text.h"
#include "src/platform/native_arguments.h"

namespace velmora::platform {

bool arguments_in_argv() { return false; }

std::vector<std::u16string> wide_command_line_arguments(std::error_code& error) {
  error.clear();
  int count = 0;
  const std::unique_ptr<wchar_t*, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  if (!wide) {
    error = last_system_error();
    return {};
  }
  std::vector<std::u16string> arguments;
  for (int i = 0; i < count; ++i) {
    const wchar_t* argument = wide.get()[i];
    arguments.emplace_back(reinterpret_cast<const char16_t*>(argument), std::wcslen(argument));
  }
  return arguments;
}

}  // namespace velmora::platform
