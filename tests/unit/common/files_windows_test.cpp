// Reports and files on Windows itself: CR LF lines, replacement in one step
// (also while a reader holds the old report), and paths the ANSI code page
// cannot spell.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/json_value.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "src/platform/native_files.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_bytes;
using velmora::testing::TempDir;

const Json REPORT = {{"status", "ok"}, {"chunks", {1, 2}}, {"text", "a\nb"}};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(path_text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A handle on the old report, held open like a reader's.
class OpenHandle {
 public:
  OpenHandle(const fs::path& path, DWORD share)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  std::string read_all() const {
    std::string out(4096, '\0');
    DWORD got = 0;
    SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
    ReadFile(handle_, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
    out.resize(got);
    return out;
  }

 private:
  HANDLE handle_;
};

TEST(WriteReportWindows, LinesEndWithCrLf) {
  TempDir dir;
  write_report(dir / "report.json", REPORT);
  const std::string bytes = read_bytes(dir / "report.json");
  EXPECT_EQ(bytes, dumps_indented(REPORT, "\r\n"));
  for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(bytes[at - 1], '\r') << "bare line feed at " << at;
  }
}

TEST(WriteReportWindows, ReplacesAnExistingReportLeavingNoTemporary) {
  TempDir dir;
  dir.write("report.json", "old report, longer than the new one will be .......................");
  write_report(dir / "report.json", REPORT);
  EXPECT_EQ(read_bytes(dir / "report.json"), dumps_indented(REPORT, "\r\n"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
}

// While a reader holds the old report, the report is either replaced in one
// step (the reader keeps reading the old bytes) or the write fails with
// PermissionError naming it; the old report is never damaged and no temporary
// file stays. A reader that does not share deletion (as fopen opens) always
// keeps the name; one that shares it lets the rename through only where the
// Windows version allows (wine does not).
TEST(WriteReportWindows, OpenReaderGetsOldReportOrWriteFailsCleanly) {
  struct Case {
    const char* what;
    DWORD share;
    bool may_replace;
  };
  const Case cases[] = {
      {"reader shares deletion", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"reader does not share deletion", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("report.json", "old");
    const OpenHandle reader(dir / "report.json", c.share);
    ASSERT_TRUE(reader.valid());
    bool replaced = false;
    try {
      write_report(dir / "report.json", REPORT);
      replaced = true;
    } catch (const OSError& error) {
      EXPECT_STREQ(error.kind(), "PermissionError");
      EXPECT_EQ(error.filename(), path_text(dir / "report.json"));
      EXPECT_EQ(std::string(error.what()).rfind("[WinError 5] ", 0), 0u) << error.what();
    }
    if (replaced) {
      EXPECT_TRUE(c.may_replace);
      EXPECT_EQ(read_bytes(dir / "report.json"), dumps_indented(REPORT, "\r\n"));
    } else {
      EXPECT_EQ(read_bytes(dir / "report.json"), "old");
    }
    EXPECT_EQ(reader.read_all(), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
  }
}

// UTF-8 inside, UTF-16 to the system: names no ANSI code page holds.
TEST(FilesWindows, NonAsciiPathsAreReadCopiedAndReplaced) {
  const char* const names[] = {
      "\xe5\xbd\x95\xe9\x9f\xb3 \xe6\x96\x87\xe4\xbb\xb6.wav",  // Chinese, with a space
      "Ren\xc3\xa9" "e \xc3\xa0 l'\xc3\xa9t\xc3\xa9.wav",          // accented Latin
      "\xf0\x9f\x8e\xa4 emoji.wav",                               // outside the BMP
  };
  TempDir dir;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = dir.path() / path_from_text(std::string("dossier ") + name + " dir");
    common::create_directories(folder);
    const fs::path src = folder / path_from_text(name);
    const fs::path dst = folder / path_from_text(std::string("copy of ") + name);
    write_file_atomically(src, "RIFF first");
    EXPECT_EQ(read_bytes(src), "RIFF first");
    copy_file_contents(src, dst);
    EXPECT_EQ(read_bytes(dst), "RIFF first");
    write_file_atomically(src, "RIFF second");
    copy_file_contents(src, dst);
    EXPECT_EQ(read_bytes(dst), "RIFF second");
    EXPECT_EQ(path_from_text(path_text(dst)), dst);
  }
}

// Past MAX_PATH the report is written, or the error names the whole path.
TEST(FilesWindows, PathLongerThanMaxPathWorksOrFailsNamingIt) {
  TempDir dir;
  fs::path folder = dir.path();
  while (folder.native().size() < 300) folder /= std::string(40, 'd');
  const fs::path report = folder / "report.json";
  try {
    common::create_directories(folder);
    write_report(report, REPORT);
    EXPECT_EQ(read_bytes(report), dumps_indented(REPORT, "\r\n"));
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find(std::string(40, 'd')), std::string::npos)
        << error.what();
  }
}

// The temporary beside a report is created exclusively ("wbx"): an existing
// file of that name is refused with EEXIST, never truncated.
TEST(OpenNativeFile, ExclusiveCreationRefusesAnExistingFile) {
  TempDir dir;
  const fs::path existing = dir.write("taken.tmp", "someone else's");
  errno = 0;
  std::FILE* file = platform::open_native_file(existing, "wbx");
  if (file != nullptr) std::fclose(file);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_bytes(existing), "someone else's");
  file = platform::open_native_file(dir / "fresh.tmp", "wbx");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
}

// Python's open(path, 'w') refuses a file with the read-only attribute
// (PermissionError, errno 13): so do the check before the work and the write,
// which would otherwise fail only at the rename and leave its temporary
// (made read-only like the old file) behind.
TEST(FilesWindows, ReadOnlyReportIsRefusedBeforeAndAtTheWrite) {
  TempDir dir;
  const fs::path report = dir.write("report.json", "old");
  const fs::path src = dir.write("src.wav", "new");
  ASSERT_TRUE(SetFileAttributesW(report.c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string expected =
      "[Errno 13] Permission denied: " + python_repr(Json(path_text(report)));
  struct Case {
    const char* what;
    std::function<void()> attempt;
  };
  const Case cases[] = {
      {"check before the work", [&] { check_replaceable(report); }},
      {"report", [&] { write_report(report, REPORT); }},
      {"copy", [&] { copy_file_contents(src, report); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.attempt();
      ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
      EXPECT_STREQ(error.kind(), "PermissionError");
      EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(read_bytes(report), "old");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"report.json", "src.wav"}));
  }
  SetFileAttributesW(report.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A program that holds the new report's target for a moment (a virus scanner
// opening it without sharing deletion) delays the replace, never fails it.
TEST(FilesWindows, ReplaceWaitsForABriefHolderOfTheTarget) {
  TempDir dir;
  dir.write("report.json", "old");
  auto holder =
      std::make_unique<OpenHandle>(dir / "report.json", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder->valid());
  std::thread release([&] {
    Sleep(100);
    holder.reset();
  });
  try {
    write_report(dir / "report.json", REPORT);
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
  }
  release.join();
  EXPECT_EQ(read_bytes(dir / "report.json"), dumps_indented(REPORT, "\r\n"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
}

// The id of a process that has ended.
DWORD ended_process_id() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command = L"cmd.exe /c exit 0";
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return 0;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return process.dwProcessId;
}

// A writer killed midway leaves its temporary, maybe read-only like the file
// it was to replace; the next write in the folder removes it, but never the
// temporary of a writer that still runs (here this process).
TEST(FilesWindows, NextWriteRemovesTemporariesOfEndedWritersOnly) {
  const DWORD ended = ended_process_id();
  ASSERT_NE(ended, 0u);
  TempDir dir;
  const std::string stale = ".copy-" + std::to_string(ended) + "-12345.tmp";
  const std::string live = ".copy-" + std::to_string(GetCurrentProcessId()) + "-12345.tmp";
  dir.write(stale, "half a report");
  ASSERT_TRUE(SetFileAttributesW((dir / stale).c_str(), FILE_ATTRIBUTE_READONLY));
  dir.write(live, "being written");
  write_report(dir / "report.json", REPORT);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{live, "report.json"}));
}

// Child processes (ffmpeg) never hold a report or copy open.
TEST(OpenNativeFile, FilesAreNotInherited) {
  const char* const modes[] = {"wb", "ab", "rb", "r+b", "wbx", "w"};
  TempDir dir;
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const char* mode = modes[i];
    SCOPED_TRACE(mode);
    const fs::path path = dir.write("file" + std::to_string(i) + ".txt", "x");
    if (std::string(mode).find('x') != std::string::npos) fs::remove(path);
    std::FILE* file = platform::open_native_file(path, mode);
    ASSERT_NE(file, nullptr);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    std::fclose(file);
  }
}

}  // namespace
}  // namespace velmora::common
