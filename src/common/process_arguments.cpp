#include "src/common/process_arguments.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>
#endif

#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "src/common/errors.h"
#include "src/common/unicode_text.h"

namespace velmora::common {

#ifdef _WIN32

std::vector<std::string> process_arguments(int, char**) {
  // argv is in the ANSI code page, which cannot hold every character of a
  // request path, so the wide command line is the only source: when Windows
  // cannot split it, that is an error rather than a silent mix of encodings.
  int count = 0;
  const std::unique_ptr<wchar_t*, decltype(&LocalFree)> wide(
      CommandLineToArgvW(GetCommandLineW(), &count), &LocalFree);
  if (!wide) {
    throw OSError("cannot read the command line (Windows error " +
                  std::to_string(GetLastError()) + ")");
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    const wchar_t* argument = wide.get()[i];
    try {
      arguments.push_back(utf16_to_utf8(std::u16string_view(
          reinterpret_cast<const char16_t*>(argument), std::wcslen(argument))));
    } catch (const ValueError& error) {
      throw ValueError("command-line argument " + std::to_string(i) + ": " + error.what());
    }
  }
  return arguments;
}

#else

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

#endif

}  // namespace velmora::common
