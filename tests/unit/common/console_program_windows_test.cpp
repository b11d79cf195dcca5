// Every console program built for Windows carries the application manifest
// that makes it long-path aware: without it, paths past 260 characters fail on
// Windows even where the system allows them. Wine does not enforce the limit,
// so the test reads the manifest resource itself, from this program and from
// the echo program built beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/this_program_windows.h"

namespace {

namespace fs = std::filesystem;
using velmora::testing::echo_program;
using velmora::testing::this_program;

// The text of the program's manifest (resource type RT_MANIFEST, id 1), or ""
// when it has none.
std::string manifest_of(const fs::path& program) {
  const HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load " << program.string() << ": error " << GetLastError();
    return "";
  }
  std::string text;
  if (const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    if (const HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(ConsoleProgram, CarriesTheLongPathAwareManifest) {
  const fs::path programs[] = {this_program(), echo_program()};
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.string());
    const std::string manifest = manifest_of(program);
    EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">true</longPathAware>"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  }
}

}  // namespace
