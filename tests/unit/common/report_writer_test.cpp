/*
 * Checks dumps_indented against Python's json.dumps with indent=2 and ensure_ascii=False, then
 * checks write_report and check_replaceable on real files. Fixed and seeded random documents are
 * compared with a CPython oracle, and a given line separator must appear only between lines. The
 * write tests share a fixture whose entries() lists the report folder. That listing proves the
 * replacing, failing, linked, FIFO, device and permission cases leave no stray file behind.
 */
#include "src/common/report_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/unicode_text.h"
#include "src/platform/console.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// matched again. Replacing "\n" with "\r\n" in "a\nb\n" gives "a\r\nb\r\n" instead of looping.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Random documents shaped like reports: nested objects and arrays (empty
// ones too), keys and strings with every kind of character JSON escapes or
// copies, and numbers of all three kinds.
class DocumentGenerator {
 public:
  // A fixed seed, so the random documents repeat across runs.
  explicit DocumentGenerator(unsigned seed) : rng_(seed) {}

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng_); }

  // Zero to six code points, each a coin flip between a fixed list of chosen code points and
  // printable ASCII.
  std::string text() {
    static constexpr char32_t SPECIAL[] = {0x00, 0x08,   0x09,   0x0A,   0x0C,    0x0D,
                                           0x1F, '"',    '\\',   '/',    0x7F,    0x80,
                                           0xE9, 0x2028, 0xFEFF, 0x4E2D, 0x1F600, 0x10FFFF};
    std::u32string out;
    for (int n = pick(7); n > 0; --n) {
      out.push_back(pick(2) ? SPECIAL[pick(sizeof SPECIAL / sizeof SPECIAL[0])]
                            : static_cast<char32_t>(0x20 + pick(0x5F)));
    }
    return encode_utf8(out);
  }

  // Four sources: thousandths up to ±1000, scaled powers of ten from 1e-20 to 1e19, signed zeros,
  // and uniform values within ±1e6.
  double number() {
    switch (pick(4)) {
      case 0:
        return (pick(2000001) - 1000000) / 1000.0;
      case 1:
        return std::pow(10.0, pick(40) - 20) * (pick(2) ? 1.5 : -3.0);
      case 2:
        return pick(2) ? 0.0 : -0.0;
      default:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  Json value(int depth) {
    // Containers only while depth is above zero; cases 4 and 5 both give a double, so doubles are
    // twice as likely as each other scalar.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return std::uniform_int_distribution<std::int64_t>(
            std::numeric_limits<std::int64_t>::min())(rng_);
      case 3:
        return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(pick(1000));
      case 4:
      case 5:
        return number();
      case 6:
        return text();
      case 7: {
        Json array = Json::array();
        for (int n = pick(4); n > 0; --n) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        Json object = Json::object();
        for (int n = pick(4); n > 0; --n) object[text()] = value(depth - 1);
        return object;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// A small report with `chunks` timing entries, a non-ASCII string holding quotes and a newline, a
// false flag, an empty object and a whole-number float.
Json sample_report(int chunks) {
  Json timings = Json::array();
  for (int i = 1; i <= chunks; ++i) {
    timings.push_back(
        Json::object({{"index", i}, {"chars", 40 + i % 20}, {"elapsed_seconds", 0.123}}));
  }
  return Json::object({{"project", "CosyVoice"},
                       {"target_text", "Grüße, \"world\"\n"},
                       {"chunk_timings", timings},
                       {"runtime_reused", false},
                       {"params", Json::object()},
                       {"elapsed_seconds", 12.0}});
}

// Two-space indent, with empty containers kept as {} and [] and keys in insertion order. Control
// characters are escaped, while DEL, '/' and non-ASCII text are copied raw. NaN and the infinities
// are written as Python writes them.
TEST(DumpsIndented, WritesPythonsTextForm) {
  struct Case {
    Json value;
    const char* expected;
  };
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json::object({{"a", Json::array()}, {"b", Json::object()}}),
       "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {Json::array({1, 2.0, nullptr, true}), "[\n  1,\n  2.0,\n  null,\n  true\n]"},
      {Json::object({{"z", 1}, {"a", Json::array({Json::object({{"k", "v"}})})}}),
       "{\n  \"z\": 1,\n  \"a\": [\n    {\n      \"k\": \"v\"\n    }\n  ]\n}"},
      {Json("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f/"),
       "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f/\""},
      {Json("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {Json(1e16), "1e+16"},
      {Json(1e-05), "1e-05"},
      {Json(-0.0), "-0.0"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Json(std::numeric_limits<double>::infinity()), "Infinity"},
      {Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"}};
  for (const Case& c : cases) {
    EXPECT_EQ(dumps_indented(c.value), c.expected) << c.expected;
  }
}

TEST(DumpsIndented, PutsTheNewlineBetweenLinesOnly) {
  const Json value = Json::object({{"a", Json::array({1, "x\ny"})}, {"b", Json::object()}});
  // The "\n" inside the string stays an escape; only the breaks between lines become "\r\n".
  EXPECT_EQ(dumps_indented(value, "\r\n"),
            "{\r\n  \"a\": [\r\n    1,\r\n    \"x\\ny\"\r\n  ],\r\n  \"b\": {}\r\n}");
}

TEST(DumpsIndented, MatchesCPythonOnRandomDocuments) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  DocumentGenerator gen(99);
  std::vector<Json> documents;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    documents.push_back(gen.value(4));
    // Dumped with ensure_ascii on, so each document is a single ASCII line that the oracle reads
    // with json.loads.
    input += documents.back().dump(-1, ' ', true) + "\n";
  }
  // Python dumps the indented text a second time, so the multi-line result travels as one JSON
  // string line, which parse_json unwraps.
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    print(json.dumps(json.dumps(json.loads(line), indent=2, ensure_ascii=False)))\n",
      input));
  ASSERT_EQ(lines.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string expected = parse_json(lines[i]).get<std::string>();
    ASSERT_EQ(dumps_indented(documents[i]), expected) << documents[i].dump();
    // Raw line breaks only ever separate lines: strings carry theirs escaped.
    ASSERT_EQ(dumps_indented(documents[i], "\r\n"), replace_all(expected, "\n", "\r\n"));
  }
}

// The text-mode separator is CRLF on Windows and LF elsewhere.
TEST(PlatformNewline, IsTheTextModeLineSeparator) {
#ifdef _WIN32
  EXPECT_EQ(platform::platform_newline(), "\r\n");
#else
  EXPECT_EQ(platform::platform_newline(), "\n");
#endif
}

// A report directory that must hold nothing but what the test expects.
class WriteReportTest : public ::testing::Test {
 protected:
  // Names are sorted so comparisons do not depend on directory order; any temporary file left
  // behind shows up here.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
};

TEST_F(WriteReportTest, WritesTheTextWithPlatformNewlinesAndNoFinalNewline) {
  const Json report = sample_report(3);
  const fs::path path = dir_ / "report.json";
  write_report(path, report);
  const std::string written = testing::read_bytes(path);
  // The written bytes must equal the text with platform newlines: no BOM, no final newline, and
  // UTF-8 copied raw.
  EXPECT_EQ(written, dumps_indented(report, platform::platform_newline()));
  EXPECT_NE(written.back(), '\n');
  EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(written.find("Gr\xc3\xbc\xc3\x9f"
                         "e"),
            std::string::npos);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

TEST_F(WriteReportTest, ReplacesAnExistingFile) {
  // The old file is far longer than the new text, so leftover bytes from an overwrite in place
  // would show.
  const fs::path path = dir_.write("report.json", std::string(100000, 'x'));
  write_report(path, Json::object({{"a", 1}}));
  EXPECT_EQ(testing::read_bytes(path),
            dumps_indented(Json::object({{"a", 1}}), platform::platform_newline()));
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

TEST_F(WriteReportTest, MissingDirectoryIsAnOSErrorNamingThePath) {
  const fs::path path = dir_ / "missing" / "report.json";
  try {
    write_report(path, Json::object());
    FAIL() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: " + velmora::testing::repr_path(path));
  }
  // The write must not create the missing folder.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(WriteReportTest, FailedReplaceLeavesNoTemporaryFile) {
  // A directory where the report should go fails the write.
  fs::create_directories(dir_ / "report.json" / "inside");
  EXPECT_THROW(write_report(dir_ / "report.json", sample_report(2)), OSError);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
  EXPECT_TRUE(fs::is_directory(dir_ / "report.json"));
}

TEST_F(WriteReportTest, WritesThroughALinkAsOpeningTheFileWould) {
  fs::create_directories(dir_ / "real");
  const fs::path target = dir_.write("real/report.json", "old");
  VELMORA_SYMLINK_OR_SKIP(create_symlink, target, dir_ / "report.json");
  write_report(dir_ / "report.json", Json::object({{"a", 1}}));
  EXPECT_TRUE(fs::is_symlink(dir_ / "report.json"));
  EXPECT_EQ(testing::read_bytes(target),
            dumps_indented(Json::object({{"a", 1}}), platform::platform_newline()));
  EXPECT_EQ(entries(), (std::vector<std::string>{"real", "report.json"}));
}

TEST_F(WriteReportTest, NameAtTheLengthLimitStillGetsATemporary) {
  // A 255-character name; the write must still succeed and leave only the report under that name.
  const std::string name = std::string(250, 'r') + ".json";
  write_report(dir_ / name, Json::object({{"a", 1}}));
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(WriteReportTest, RelativePathWritesInTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_NO_THROW(write_report("report.json", Json::object({{"k", "v"}})));
  // Restored before checking; EXPECT_NO_THROW does not abort, so the working directory is always
  // put back.
  fs::current_path(previous);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

#ifndef _WIN32
// A FIFO or device at the report path is written into, as opening it would,
// and stays what it is.
TEST_F(WriteReportTest, WritesIntoAFifoWithoutReplacingIt) {
  const fs::path pipe = dir_ / "report.pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing blocks until a reader opens it, so a reader runs on its own thread
  // and collects everything written.
  std::thread reader([&] { received = testing::read_bytes(pipe); });
  write_report(pipe, Json::object({{"a", 1}}));
  // Joined before `received` is read, since the thread writes it.
  reader.join();
  EXPECT_EQ(received, dumps_indented(Json::object({{"a", 1}}), platform::platform_newline()));
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.pipe"});
}

TEST_F(WriteReportTest, WritesIntoACharacterDeviceWithoutReplacingIt) {
  // Also through a link at the report path, which stays a link.
  fs::create_symlink("/dev/null", dir_ / "report.json");
  // Written both directly and through the link; the device must stay a character device either
  // way.
  for (const fs::path& path : {fs::path("/dev/null"), dir_ / "report.json"}) {
    EXPECT_NO_THROW(write_report(path, sample_report(2))) << path;
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character) << path;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "report.json"));
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

// Root may write anywhere: the permission cases run as nobody then.
class AsOrdinaryUser {
 public:
  // Root ignores permission bits, so when run as root the effective user is switched for the
  // object's lifetime and switched back in the destructor.
  AsOrdinaryUser() : was_root_(geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(seteuid(65534), 0);
    }
  }
  ~AsOrdinaryUser() {
    if (was_root_) {
      EXPECT_EQ(seteuid(0), 0);
    }
  }
  // Not copyable, so the effective user is restored exactly once.
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  bool was_root_;
};

// A report folder the runner may not write: a writable report there is
// written in place; otherwise the write, and the check made before the job's
// work, fail alike and change nothing.
TEST_F(WriteReportTest, FolderWithoutWritePermission) {
  struct Case {
    const char* name;
    std::optional<fs::perms> report;  // the existing report's permissions
    bool writable;
  };
  const Case cases[] = {
      {"writable report", fs::perms(0666), true},
      {"read-only report", fs::perms(0444), false},
      {"no report", std::nullopt, false},
  };
  const Json report = Json::object({{"a", 1}});
  // The test folder must be searchable by the unprivileged user.
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const fs::path path = folder / "report.json";
    if (c.report) {
      std::ofstream(path, std::ios::binary) << "old";
      fs::permissions(path, *c.report);
    }
    // In a folder that is read-only for the user, no entry can be created, renamed or removed,
    // though an existing writable file can still be opened.
    fs::permissions(folder, fs::perms(0555));
    {
      const AsOrdinaryUser nobody;
      if (c.writable) {
        EXPECT_NO_THROW(check_replaceable(path));
        EXPECT_NO_THROW(write_report(path, report));
      } else {
        // check_replaceable and write_report must fail with the same message, the one Python gives
        // for EACCES.
        const std::string message = "[Errno 13] Permission denied: '" + path.string() + "'";
        for (const auto& attempt : {std::function<void()>([&] { check_replaceable(path); }),
                                    std::function<void()>([&] { write_report(path, report); })}) {
          try {
            attempt();
            ADD_FAILURE() << "no error";
          } catch (const OSError& error) {
            EXPECT_EQ(std::string(error.what()), message);
          }
        }
      }
    }
    // Write permission is restored before listing, so later cases and cleanup can work in the
    // folder.
    fs::permissions(folder, fs::perms(0755));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // The listing proves nothing was created and an existing report was neither removed nor
    // renamed.
    EXPECT_EQ(names, c.report ? std::vector<std::string>{"report.json"} : std::vector<std::string>{});
    if (c.report) {
      // Only the writable report receives the new text; the read-only one keeps "old".
      EXPECT_EQ(testing::read_bytes(path),
                c.writable ? dumps_indented(report, platform::platform_newline()) : "old");
    }
  }
}

// A missing folder, a device and a new name in a writable folder all pass the check, leaving those
// outcomes to the write itself, and the check creates nothing.
TEST_F(WriteReportTest, CheckLeavesOtherFailuresToTheWrite) {
  EXPECT_NO_THROW(check_replaceable(dir_ / "missing" / "report.json"));
  EXPECT_NO_THROW(check_replaceable("/dev/null"));
  EXPECT_NO_THROW(check_replaceable(dir_ / "new.json"));
  EXPECT_TRUE(entries().empty());
}
#endif

}  // namespace
}  // namespace velmora::common
