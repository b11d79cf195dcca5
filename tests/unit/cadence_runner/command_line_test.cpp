/*
 * Checks command-line parsing against Python's argparse, and checks the loader for request files.
 * Each parse is reduced to an Outcome: either the request path, or the exit status with the
 * printed text. That lets thousands of generated argument lists be compared one for one with what
 * an argparse script prints for them. The loader tests cover byte order marks, key order,
 * non-object and malformed JSON, and the error kinds for a missing file and a directory.
 */
#include "src/cadence_runner/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "src/common/errors.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::cadence_runner {
namespace {

using common::CommandLineExit;
using common::Json;

// What a parse came to: the request, or the exit status and the text printed.
struct Outcome {
  int status = -1;  // -1: parsed
  std::string request;
  std::string output;
  bool operator==(const Outcome&) const = default;
};

// Lets GoogleTest print outcomes with JSON-escaped strings, so newlines and quotes in help and
// usage text stay visible.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{status " << outcome.status << ", request " << Json(outcome.request).dump() << ", output "
      << Json(outcome.output).dump() << "}";
}

// A successful parse maps to status -1 with empty output. A CommandLineExit maps to its status and
// output with an empty request, matching the three fields the oracle prints.
Outcome parse_outcome(const std::vector<std::string>& argv) {
  try {
    return Outcome{-1, parse_args(argv).request, ""};
  } catch (const CommandLineExit& exit) {
    return Outcome{exit.status(), "", exit.output()};
  }
}

// Builds the same parser and reads one JSON argv per line from the file named by its first
// argument. It captures stdout and stderr, takes SystemExit's code as the status, and prints the
// three fields as one JSON line.
constexpr const char* ARGPARSE_ORACLE = R"PY(
import argparse, contextlib, io, json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    argv = json.loads(line)
    parser = argparse.ArgumentParser(prog="cadence_runner", description="Run CosyVoice3 synthesis.")
    parser.add_argument("--request", required=True, help="Path to request JSON")
    out, err = io.StringIO(), io.StringIO()
    result = {"status": -1, "request": "", "output": ""}
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            result["request"] = parser.parse_args(argv).request
    except SystemExit as exit:
        result = {"status": exit.code, "request": "", "output": out.getvalue() + err.getvalue()}
    print(json.dumps(result))
)PY";

TEST(ParseArgs, AgreesWithArgparseOnGeneratedCommandLines) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // The tokens include prefix abbreviations, "=" forms, a bare "--", a dash-digit token, empty and
  // space-holding strings, and help variants.
  const std::vector<std::string> tokens = {"--request",  "--request=job.json",
                                           "--req",      "--r=",
                                           "--requests", "-h",
                                           "--help",     "--he",
                                           "--help=x",   "-hx",
                                           "job.json",   "-5",
                                           "-x",         "-x y",
                                           "--",         "--bogus",
                                           "",           "-",
                                           "a b"};
  // A fixed seed, so the 3001 cases, the empty argv included, repeat from run to run.
  std::mt19937 rng(20261212);
  std::vector<std::vector<std::string>> cases = {{}};
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::string> argv(rng() % 5);
    for (auto& arg : argv) arg = tokens[rng() % tokens.size()];
    cases.push_back(argv);
  }
  std::string input;
  for (const auto& argv : cases) input += Json(argv).dump() + "\n";
  // One oracle run answers every case: one JSON line in and one line out per case, in the same
  // order.
  std::istringstream oracle(testing::run_python_oracle(ARGPARSE_ORACLE, input));

  std::string line;
  for (const auto& argv : cases) {
    // Fails if the oracle printed fewer lines than there are cases.
    ASSERT_TRUE(std::getline(oracle, line));
    const Json expected = Json::parse(line);
    const Outcome want{expected["status"].get<int>(), expected["request"].get<std::string>(),
                       expected["output"].get<std::string>()};
    EXPECT_EQ(parse_outcome(argv), want) << "argv: " << Json(argv).dump();
  }
}

TEST(ParseArgs, HelpShowsDescriptionAndOptionHelp) {
  const Outcome outcome = parse_outcome({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.output.find("Run CosyVoice3 synthesis."), std::string::npos);
  EXPECT_NE(outcome.output.find("Path to request JSON"), std::string::npos);
}

TEST(LoadJson, ReadsObjectsWithOrWithoutByteOrderMark) {
  testing::TempDir dir;
  // Both files must load to the same object, with key order kept (b before a) and é decoded from
  // UTF-8, whether or not a byte order mark leads.
  const auto plain = dir.write("plain.json", R"({"b": 1, "a": "é"})");
  const auto bom = dir.write("bom.json", "\xEF\xBB\xBF{\"b\": 1, \"a\": \"\xC3\xA9\"}");
  for (const auto& path : {plain, bom}) {
    const Json request = load_json(path);
    EXPECT_EQ(request.dump(), R"({"b":1,"a":"é"})") << path;
  }
}

TEST(LoadJson, RejectsWhatIsNotARequestObject) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: only the error kind is checked
  };
  // Only one leading byte order mark is skipped; a second one leaves text that is not valid JSON.
  const Case cases[] = {
      {"array", "[1, 2]", "Request JSON must be an object"},
      {"string", "\"text\"", "Request JSON must be an object"},
      {"number", "12", "Request JSON must be an object"},
      {"bom-array", "\xEF\xBB\xBF[]", "Request JSON must be an object"},
      {"invalid-json", "{\"a\": }", ""},
      {"empty", "", ""},
      {"invalid-utf8", "{\"a\": \"\xFF\"}", ""},
      {"two-boms", "\xEF\xBB\xBF\xEF\xBB\xBF{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.bytes);
    try {
      load_json(path);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

TEST(LoadJson, MissingFileAndDirectoryAreOsErrorsNamingThePath) {
  testing::TempDir dir;
  const auto missing = dir / "missing.json";
  EXPECT_THROW(
      {
        try {
          load_json(missing);
        } catch (const common::FileNotFoundError& error) {
          EXPECT_EQ(std::string(error.what()),
                    "[Errno 2] No such file or directory: " + testing::repr_path(missing));
          throw;
        }
      },
      common::FileNotFoundError);
  // For a directory only the error kind is checked, not the message.
  EXPECT_THROW(load_json(dir.path()), common::OSError);
}

}  // namespace
}  // namespace velmora::cadence_runner
