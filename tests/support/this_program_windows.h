#pragma once

// Windows test programs only: where the running program and the programs
// built beside it are.
#include <windows.h>

#include <filesystem>
#include <string>

namespace velmora::testing {

// The full path of the running program, however long it is.
inline std::filesystem::path this_program() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length < self.size()) {
      self.resize(length);
      return std::filesystem::path(self);
    }
    self.resize(self.size() * 2);
  }
}

// The echo program (tests/unit/common/echo_args_windows.cpp), built next to
// the test programs that start it.
inline std::filesystem::path echo_program() {
  return this_program().parent_path() / "velmora_echo_args.exe";
}

}  // namespace velmora::testing
