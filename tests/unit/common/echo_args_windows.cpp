// A Windows console program for the child-process tests. Usage:
//   velmora_echo_args OUT STATUS [ARG...]
// Writes to the file OUT each ARG as the C runtime split the command line,
// then, after a line "--", each as process_arguments reads it; every argument
// is UTF-8 followed by a NUL. Then writes one line to standard error and ends
// with exit status STATUS. When process_arguments refuses the command line,
// its message goes to standard error and the status is 100.
// Two more modes for the tests of a child's life:
//   velmora_echo_args --sleep PIDFILE   writes its process id to PIDFILE (whole,
//                                       through a rename) and sleeps 60 s
//   velmora_echo_args --hold ARG...     runs ARG... with run_process and ends
//                                       with its status
//   velmora_echo_args --say TEXT        writes TEXT and a line break to standard
//                                       error as the runners write their lines
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/process_arguments.h"
#include "src/common/unicode_text.h"
#include "src/platform/console.h"

namespace {

void write_error_line(const std::string& line) {
  velmora::platform::write_console_text(stderr, line + "\n");
}

std::string utf8(const wchar_t* text) {
  return velmora::common::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), std::wcslen(text)));
}

int sleep_mode(const wchar_t* pid_file) {
  const std::wstring temporary = std::wstring(pid_file) + L".tmp";
  std::FILE* file = _wfopen(temporary.c_str(), L"wb");
  if (file == nullptr) return 98;
  std::fprintf(file, "%lu", GetCurrentProcessId());
  std::fclose(file);
  if (!MoveFileExW(temporary.c_str(), pid_file, MOVEFILE_REPLACE_EXISTING)) return 97;
  Sleep(60000);
  return 0;
}

int hold_mode(int argc, wchar_t** argv) {
  std::vector<std::string> command;
  for (int i = 2; i < argc; ++i) command.push_back(utf8(argv[i]));
  return static_cast<int>(velmora::common::run_process(command));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--sleep") return sleep_mode(argv[2]);
  if (argc >= 3 && std::wstring(argv[1]) == L"--hold") return hold_mode(argc, argv);
  if (argc == 3 && std::wstring(argv[1]) == L"--say") {
    write_error_line(utf8(argv[2]));
    return 0;
  }
  if (argc < 3) return 99;
  std::string out;
  try {
    const std::vector<std::string> read = velmora::common::process_arguments(0, nullptr);
    for (int i = 3; i < argc; ++i) out += utf8(argv[i]) + '\0';
    out += "--\n";
    for (std::size_t i = 3; i < read.size(); ++i) out += read[i] + '\0';
  } catch (const velmora::common::Error& error) {
    write_error_line(std::string("echo_args: ") + error.what());
    return 100;
  }
  std::FILE* file = _wfopen(argv[1], L"wb");
  if (file == nullptr) return 98;
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
  write_error_line("echo_args: " + std::to_string(argc - 3) + " arguments");
  // Unsigned, so that a crash's status (0xC0000005) can be given in decimal.
  return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
}
