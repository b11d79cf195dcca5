#include "src/common/files.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_bytes;
using velmora::testing::TempDir;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += DIGITS[static_cast<unsigned char>(c) >> 4];
    text += DIGITS[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

std::vector<std::string> directory_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CopyFileContents : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(CopyFileContents, CopiesDataAndReplacesDestination) {
  struct Case {
    std::size_t size;
    bool dst_exists;
  };
  // Around the copy buffer's size (1 MiB), and files smaller than the old destination.
  const Case cases[] = {
      {0, true}, {1, false}, {100, true}, {1 << 20, true}, {(1 << 20) + 7, false}, {3 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.dst_exists ? ", dst exists" : ""));
    const std::string data = random_bytes(c.size, static_cast<unsigned>(c.size));
    const fs::path src = dir.write("src.wav", data);
    const fs::path dst = dir / "dst.wav";
    fs::remove(dst);
    if (c.dst_exists) dir.write("dst.wav", std::string(5000, 'x'));
    copy_file_contents(src, dst);
    EXPECT_EQ(read_bytes(dst), data);
    EXPECT_EQ(read_bytes(src), data);
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dst.wav", "src.wav"}));
  }
}

TEST_F(CopyFileContents, DestinationNameOfMaximalLength) {
  const std::string long_name(255, 'n');
  const fs::path src = dir.write("src.wav", "data");
  copy_file_contents(src, dir / long_name);
  EXPECT_EQ(read_bytes(dir / long_name), "data");
}

TEST_F(CopyFileContents, SameFileIsAnErrorAndLeavesItIntact) {
  fs::create_directories(dir / "sub");
  const fs::path file = dir.write("take.wav", "RIFF recording");
  fs::create_hard_link(file, dir / "hard.wav");
  VELMORA_SYMLINK_OR_SKIP(create_symlink, file, dir / "soft.wav");
  const std::string base = dir.path().string();
  struct Case {
    std::string src;
    std::string dst;
  };
  const Case cases[] = {
      {base + "/take.wav", base + "/take.wav"},        {base + "/take.wav", base + "/./take.wav"},
      {base + "/sub/../take.wav", base + "/take.wav"}, {base + "/take.wav", base + "/hard.wav"},
      {base + "/take.wav", base + "/soft.wav"},        {base + "/soft.wav", base + "/take.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    try {
      copy_file_contents(c.src, c.dst);
      ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& error) {
      ADD_FAILURE() << "wrong kind: " << error.what();
    } catch (const OSError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + c.src + "' and '" + c.dst + "' are the same file");
    }
    EXPECT_EQ(read_bytes(file), "RIFF recording");
    EXPECT_TRUE(fs::is_symlink(dir / "soft.wav"));
  }
  EXPECT_EQ(directory_listing(dir.path()),
            (std::vector<std::string>{"hard.wav", "soft.wav", "sub", "take.wav"}));
}

// The messages are those of Python's shutil.copyfile; what must not exist
// beforehand is absent, and nothing is changed by a failure.
TEST_F(CopyFileContents, ErrorsMatchPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const fs::path src = dir.write("src.wav", "source");
  const fs::path dst = dir.write("dst.wav", "old destination");
  fs::create_directories(dir / "folder");
#ifndef _WIN32
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
#endif
  const std::string base = dir.path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/missing.wav", dst.string()},
      {base + "/it's missing.wav", dst.string()},
      {base + "/missing dir/x.wav", dst.string()},
      {src.string(), base + "/no such dir/out.wav"},
      {base + "/folder", dst.string()},
      {src.string(), base + "/folder"},
      {src.string(), base + "/./src.wav"},
      {base + "/pipe", dst.string()},
      {src.string(), base + "/pipe"},
      {base + "/src.wav/x", dst.string()},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& [from, to] : cases) input.push_back({from, to});
  const auto expected = velmora::testing::python_errors("shutil", "shutil.copyfile(*args)", input);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first + " -> " + cases[i].second);
    velmora::testing::expect_python_os_error(
        expected[i], [&] { copy_file_contents(cases[i].first, cases[i].second); });
    EXPECT_EQ(read_bytes(dst), "old destination");
    EXPECT_EQ(read_bytes(src), "source");
  }
  EXPECT_EQ(directory_listing(dir.path()),
            (std::vector<std::string>{"dst.wav", "folder", "pipe", "src.wav"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST_F(CopyFileContents, WritesThroughSymlinkAtDestination) {
  const fs::path src = dir.write("new.wav", "new data");
  const fs::path target = dir.write("target.wav", "old data, longer");
  VELMORA_SYMLINK_OR_SKIP(create_symlink, target, dir / "link.wav");
  copy_file_contents(src, dir / "link.wav");
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(read_bytes(target), "new data");
}

// A device at the destination is written into, as Python's open would; only
// a regular file there is replaced.
TEST_F(CopyFileContents, CharacterDeviceDestinationIsWrittenIntoNotReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "no /dev/null to write into on Windows";
#endif
  const fs::path src = dir.write("src.wav", random_bytes(3 << 20, 7));
  fs::create_symlink("/dev/null", dir / "link.wav");
  for (const fs::path& dst : {fs::path("/dev/null"), dir / "link.wav"}) {
    EXPECT_NO_THROW(copy_file_contents(src, dst)) << dst;
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character) << dst;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"link.wav", "src.wav"}));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Everything under `root`, one line per entry: a folder, a link and its
// target text, or a file and its bytes; `root` itself shows as "@".
std::string describe_tree(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "/";
    } else {
      line += ": " + read_bytes(entry.path());
    }
    lines.push_back(replace_all(line, root.string(), "@"));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A link at the destination is followed as open() follows it, also when it
// dangles: Python's shutil.copyfile, run on a twin folder, is the oracle for
// what ends up where and for the errors.
TEST_F(CopyFileContents, DestinationLinksAreFollowedAsOpenFollowsThem) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // "@" is the case's folder
    std::string dst;
  };
  const Case cases[] = {
      {"dangling", {{"link.wav", "sub/target.wav"}}, "link.wav"},
      {"chain", {{"link.wav", "link2.wav"}, {"link2.wav", "sub/target.wav"}}, "link.wav"},
      {"absolute", {{"link.wav", "@/sub/target.wav"}}, "link.wav"},
      {"relative to the link", {{"sub/link.wav", "../out.wav"}}, "sub/link.wav"},
      {"to an existing file", {{"link.wav", "old.wav"}}, "link.wav"},
      {"into a missing folder", {{"link.wav", "missing/target.wav"}}, "link.wav"},
      {"to a folder", {{"link.wav", "sub"}}, "link.wav"},
      {"loop", {{"loop.wav", "loop.wav"}}, "loop.wav"},
  };
  const auto make_case = [&](const Case& c, const fs::path& root) {
    fs::create_directories(root / "sub");
    std::ofstream(root / "src.wav") << "new data";
    std::ofstream(root / "old.wav") << "old data, longer";
    for (const auto& [link, target] : c.links) {
      fs::create_symlink(replace_all(target, "@", root.string()), root / link);
    }
  };
  nlohmann::json input = nlohmann::json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path root = dir / ("python-" + std::to_string(i));
    make_case(cases[i], root);
    input.push_back({(root / "src.wav").string(), (root / cases[i].dst).string()});
  }
  const auto expected = velmora::testing::python_errors("shutil", "shutil.copyfile(*args)", input);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path python_root = dir / ("python-" + std::to_string(i));
    const fs::path root = dir / ("ours-" + std::to_string(i));
    make_case(cases[i], root);
    nlohmann::json outcome = {"", ""};
    try {
      copy_file_contents(root / "src.wav", root / cases[i].dst);
    } catch (const FileNotFoundError& error) {
      outcome = {"FileNotFoundError", replace_all(error.what(), root.string(), "@")};
    } catch (const OSError& error) {
      outcome = {"OSError", replace_all(error.what(), root.string(), "@")};
    }
    nlohmann::json python = expected[i];
    python[1] = replace_all(python[1], python_root.string(), "@");
    if (python[0] != "" && python[0] != "FileNotFoundError") python[0] = "OSError";
    EXPECT_EQ(outcome, python);
    EXPECT_EQ(describe_tree(root), describe_tree(python_root));
  }
}

TEST_F(CopyFileContents, ExistingDestinationKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no POSIX permission bits";
#endif
  const fs::path src = dir.write("src.wav", "data");
  fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  const fs::path dst = dir.write("dst.wav", "old");
  const fs::perms private_perms = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(dst, private_perms);
  copy_file_contents(src, dst);
  EXPECT_EQ(read_bytes(dst), "data");
  EXPECT_EQ(fs::status(dst).permissions(), private_perms);
}

TEST(CreateDirectories, CreatesAncestorsAndAcceptsExisting) {
  TempDir dir;
  const fs::path deep = dir / "a/b/c";
  common::create_directories(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  common::create_directories(deep);
  EXPECT_TRUE(fs::is_directory(deep));
}

// Python's Path(path).mkdir(parents=True, exist_ok=True), the callers' call,
// is the oracle: the same error, naming the same directory (an ancestor where
// that is the one that failed).
TEST(CreateDirectories, ErrorsMatchPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  const fs::path file = dir.write("file", "x");
  const std::vector<std::string> cases = {file.string(), file.string() + "/sub",
                                          file.string() + "/sub/deeper/", "/proc/velmora/x/y"};
  const auto expected = velmora::testing::python_errors(
      "pathlib", "pathlib.Path(args).mkdir(parents=True, exist_ok=True)", cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    velmora::testing::expect_python_os_error(expected[i],
                                             [&] { common::create_directories(cases[i]); });
  }
  EXPECT_EQ(read_bytes(file), "x");
}

TEST(OsErrorText, MatchesPythonsOSErrorText) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  struct Case {
    std::errc error;
    std::string filename;
  };
  const Case cases[] = {
      {std::errc::no_such_file_or_directory, "ffm"},
      {std::errc::permission_denied, "/x/it's \"here\".wav"},
      {std::errc::is_a_directory, "caf\xc3\xa9\\\t.wav"},
      {std::errc::file_exists, "\xe4\xb8\xad\xe6\x96\x87"},
      // Names that are not UTF-8 (a POSIX command line can hold one): Python
      // sees each undecodable byte as a lone surrogate.
      {std::errc::no_such_file_or_directory, "/tmp/caf\xc3\xa9\xff.json"},
      {std::errc::no_such_file_or_directory, "\xe4\xb8 \xed\xa0\x80 \xc0\xaf 'q' \x80"},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) input.push_back({static_cast<int>(c.error), hex(c.filename)});
  const std::string script = R"(
import json, os, sys
cases = [(n, bytes.fromhex(f).decode('utf-8', 'surrogateescape')) for n, f in json.load(open(sys.argv[1]))]
print(json.dumps([str(OSError(n, os.strerror(n), f)) for n, f in cases]))
)";
  const auto expected =
      nlohmann::json::parse(velmora::testing::run_python_oracle(script, input.dump()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(hex(cases[i].filename));
    EXPECT_EQ(os_error_text(std::make_error_code(cases[i].error), cases[i].filename), expected[i]);
  }
}

TEST(ThrowOsError, MissingEntryIsFileNotFoundOthersOSError) {
  EXPECT_THROW(throw_os_error(std::make_error_code(std::errc::no_such_file_or_directory), "a"),
               FileNotFoundError);
  try {
    throw_os_error(std::make_error_code(std::errc::permission_denied), "a");
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const OSError& error) {
    EXPECT_STREQ(error.what(), "[Errno 13] Permission denied: 'a'");
  }
}

TEST(OpenFile, MissingFileIsFileNotFoundError) {
  TempDir dir;
  const fs::path missing = dir / "missing.wav";
  try {
    open_file(missing, "rb");
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: " + velmora::testing::repr_path(missing));
  }
}

TEST(PathFromText, IsTheInverseOfPathText) {
  const std::string texts[] = {"", "a/b.wav", "/tmp/caf\xc3\xa9 \xe4\xb8\xad.json", "./x//y/"};
  for (const std::string& text : texts) {
    EXPECT_EQ(path_text(path_from_text(text)), text) << text;
  }
}

// The system would read such a path only up to the NUL, so a request could
// make a runner read or write another file than the one it names; Python
// refuses the path instead.
TEST(PathFromText, EmbeddedNulIsValueErrorAsInPython) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  const std::string texts[] = {std::string("\0", 1), (dir / "report.json").string() + '\0' + ".txt",
                               std::string("a\0/b", 4)};
  nlohmann::json input = nlohmann::json::array();
  for (const std::string& text : texts) input.push_back(text);
  const std::string script = R"(
import json, sys
out = []
for path in json.load(open(sys.argv[1])):
    try:
        open(path, 'w')
        out.append(['', ''])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
)";
  const auto expected =
      nlohmann::json::parse(velmora::testing::run_python_oracle(script, input.dump()));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(nlohmann::json(texts[i]).dump());
    ASSERT_EQ(expected[i][0], "ValueError");
    try {
      path_from_text(texts[i]);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), expected[i][1]);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Writers of one file at once, in threads of one process and in folders
// where earlier writers left temporaries: every write succeeds (none removes
// another's temporary before its rename), and none is left behind.
TEST(WriteFileAtomically, ConcurrentWritersOfOneFileAllSucceed) {
  constexpr int WRITERS = 4;
  constexpr int WRITES = 40;
  TempDir dir;
  std::vector<std::string> failures(WRITERS);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      const fs::path target = dir / (w % 2 == 0 ? "report.json" : "subtitles.srt");
      for (int i = 0; i < WRITES && failures[w].empty(); ++i) {
        try {
          write_file_atomically(target, "writer " + std::to_string(w) + " write " +
                                            std::to_string(i) + std::string(4096, 'x'));
        } catch (const Error& error) {
          failures[w] = error.what();
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  EXPECT_EQ(directory_listing(dir.path()),
            (std::vector<std::string>{"report.json", "subtitles.srt"}));
}

#ifndef _WIN32

// The exit status of `body` run in a child process as the user "nobody" when
// this process is root (as in CI), so that permission bits apply to it.
int run_unprivileged(const std::function<int()>& body) {
  constexpr uid_t NOBODY = 65534;
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 99;
    if (::geteuid() != 0 ||
        (::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0)) {
      try {
        status = body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "unexpected: %s\n", error.what());
      }
    }
    std::fflush(stderr);
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A report or copy the user made read-only (0444) in a folder the runner may
// write: Python's open(path, 'w') refuses it with PermissionError, so the
// write and the check before the work refuse it too, rather than rename a new
// file over it. Root may write any file, as open lets it.
TEST(WriteFileAtomically, ReadOnlyFileIsRefusedAsOpenRefusesIt) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // writable by "nobody" too
  const fs::path src = dir.write("src.wav", "new");
  fs::permissions(src, fs::perms::all);
  const fs::path report = dir.write("report.json", "old");
  const fs::perms read_only =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(report, read_only);
  const std::string expected =
      "[Errno 13] Permission denied: " + velmora::testing::repr_path(report);
  const std::function<void()> attempts[] = {
      [&] { check_replaceable(report); },
      [&] { write_file_atomically(report, "new"); },
      [&] { copy_file_contents(src, report); },
  };
  const int status = run_unprivileged([&] {
    int failed = 0;
    for (std::size_t i = 0; i < std::size(attempts); ++i) {
      try {
        attempts[i]();
        std::fprintf(stderr, "attempt %zu: no error\n", i);
        failed |= 1 << i;
      } catch (const OSError& error) {
        if (std::string(error.what()) != expected ||
            std::string(error.kind()) != "PermissionError") {
          std::fprintf(stderr, "attempt %zu: %s: %s\n", i, error.kind(), error.what());
          failed |= 1 << i;
        }
      }
    }
    // The oracle, as the same user: Python's own text for its open.
    const std::int64_t python = run_process(
        {"/usr/bin/python3", "-c",
         "import sys\ntry: open(sys.argv[1], 'w')\n"
         "except PermissionError as e: sys.exit(0 if str(e) == sys.argv[2] else 1)\nsys.exit(2)",
         path_text(report), expected});
    if (python != 0) failed |= 1 << 4;
    return failed;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_bytes(report), "old");
  EXPECT_EQ(fs::status(report).permissions(), read_only);
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"report.json", "src.wav"}));

  if (::geteuid() == 0) {
    SCOPED_TRACE("root");
    check_replaceable(report);
    write_file_atomically(report, "new by root");
    EXPECT_EQ(read_bytes(report), "new by root");
    EXPECT_EQ(fs::status(report).permissions(), read_only);
  }
}

// The temporary files (".copy-*.tmp") in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : directory_listing(dir)) {
    if (name.starts_with(".copy-")) names.push_back(name);
  }
  return names;
}

// Whether `dir` holds a temporary file of process `pid` with data in it.
bool has_filled_temporary(const fs::path& dir, pid_t pid) {
  for (const std::string& name : temporaries(dir)) {
    std::error_code error;
    if (name.starts_with(".copy-" + std::to_string(pid) + "-") &&
        fs::file_size(dir / name, error) > 0 && !error) {
      return true;
    }
  }
  return false;
}

// A child that copies endless data to `dst`, killed when the test ends.
class EndlessCopy {
 public:
  // Returns once the child's temporary file beside `dst` holds data, when
  // the child has made it its own.
  explicit EndlessCopy(const fs::path& dst) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never left writing on its own
      try {
        copy_file_contents("/dev/zero", dst);
      } catch (...) {
      }
      ::_exit(1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_filled_temporary(dst.parent_path(), pid_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no temporary of process " << pid_ << " appeared";
        break;
      }
      std::this_thread::yield();
    }
  }
  EndlessCopy(const EndlessCopy&) = delete;
  EndlessCopy& operator=(const EndlessCopy&) = delete;
  ~EndlessCopy() { kill(); }

  pid_t pid() const { return pid_; }
  void stop() const { ::kill(pid_, SIGSTOP); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A writer killed midway (SIGKILL) cannot remove its temporary file; the next
// write in that folder does, but never one a live writer is still filling
// (here one stopped midway).
TEST(WriteFileAtomically, NextWriteRemovesTemporariesOfKilledWritersOnly) {
  TempDir dir;
  const fs::path report = dir / "report.json";
  {
    EndlessCopy killed(dir / "voice_lip16k.wav");
    const std::string prefix = ".copy-" + std::to_string(killed.pid()) + "-";
    killed.kill();
    const std::vector<std::string> left = temporaries(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
  }
  write_file_atomically(report, "first");
  EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"report.json"});

  EndlessCopy stopped(dir / "subtitles.srt");
  stopped.stop();
  write_file_atomically(report, "second");
  const std::vector<std::string> remaining = temporaries(dir.path());
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].rfind(".copy-" + std::to_string(stopped.pid()) + "-", 0), 0u)
      << remaining[0];

  stopped.kill();
  write_file_atomically(report, "third");
  EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"report.json"});
  EXPECT_EQ(read_bytes(report), "third");
}

#endif

// What the writer handed a path by replace_through_temporary does, writing the
// file by its name as a child process would.
void write_by_name(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

bool is_temporary_name(const std::string& name) {
  return name.starts_with(".copy-") && name.ends_with(".tmp");
}

// The writer gets a new empty temporary beside the file (through a link at
// it), which replaces the file once the writer is done.
TEST(ReplaceThroughTemporary, WriterFillsATemporaryThatReplacesTheFile) {
  struct Case {
    const char* name;
    const char* earlier;  // nullptr: no file there yet
    bool link;
  };
  const Case cases[] = {
      {"an existing file", "earlier copy, longer", false},
      {"no file yet", nullptr, false},
      {"a link to a file", "earlier copy, longer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "out");
    const fs::path target = dir / "out" / "lip16k.wav";
    if (c.earlier) dir.write("out/lip16k.wav", c.earlier);
    fs::path dst = target;
    if (c.link) {
      VELMORA_SYMLINK_OR_SKIP(create_symlink, target, dir / "link.wav");
      dst = dir / "link.wav";
    }
    fs::path given;
    replace_through_temporary(dst, [&](const fs::path& file) {
      given = file;
      EXPECT_EQ(fs::file_size(file), 0u);
      write_by_name(file, "new copy");
    });
    EXPECT_EQ(given.parent_path(), target.parent_path());
    EXPECT_TRUE(is_temporary_name(given.filename().string())) << given;
    EXPECT_EQ(read_bytes(target), "new copy");
    EXPECT_EQ(directory_listing(dir / "out"), std::vector<std::string>{"lip16k.wav"});
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(dst));
    }
  }
}

// However the writer stops (here it throws, as a cancel or a failed program
// does), its unfinished temporary goes and the earlier file stays as it was.
TEST(ReplaceThroughTemporary, AWriterStoppedMidwayLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path dst = dir.write("lip16k.wav", "earlier copy");
  struct Stopped {};
  EXPECT_THROW(replace_through_temporary(dst,
                                         [](const fs::path& file) {
                                           write_by_name(file, "partial");
                                           throw Stopped();
                                         }),
               Stopped);
  EXPECT_EQ(read_bytes(dst), "earlier copy");
  EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"lip16k.wav"});
}

// The temporary stays claimed while the writer fills it by name: another
// write in that folder, which sweeps the temporaries of killed writers,
// leaves it alone.
TEST(ReplaceThroughTemporary, TheTemporaryBeingFilledIsNeverSwept) {
  TempDir dir;
  const fs::path dst = dir.write("lip16k.wav", "earlier copy");
  replace_through_temporary(dst, [&](const fs::path& file) {
    write_by_name(file, "first half, ");
    write_file_atomically(dir / "report.json", "{}");
    ASSERT_TRUE(fs::exists(file));
    std::ofstream(file, std::ios::binary | std::ios::app) << "second half";
  });
  EXPECT_EQ(read_bytes(dst), "first half, second half");
  EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"lip16k.wav", "report.json"}));
}

#ifndef _WIN32
// A device is written into by its own name, as the writer would without a
// temporary; it is never replaced by a regular file.
TEST(ReplaceThroughTemporary, ADeviceIsHandedToTheWriterItself) {
  TempDir dir;
  fs::create_symlink("/dev/null", dir / "link.wav");
  for (const fs::path& dst : {fs::path("/dev/null"), dir / "link.wav"}) {
    SCOPED_TRACE(dst.string());
    fs::path given;
    replace_through_temporary(dst, [&](const fs::path& file) {
      given = file;
      write_by_name(file, "into the device");
    });
    EXPECT_EQ(given, dst);
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
  }
  EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"link.wav"});
}
#endif

}  // namespace
}  // namespace velmora::common
