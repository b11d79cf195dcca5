/*
 * Checks the runner's command line and request loading. Random command lines are parsed both by
 * parse_request_command_line and by a Python argparse script, and the two outcomes must match
 * exactly. Each parse is reduced to an Outcome, either the request path or the exit status and
 * printed text, so the two sides compare as values. Other tests cover how load_runner_request
 * treats a byte order mark, non-object values and read errors, and how the object-only and
 * any-value runners differ. The rest cover choosing the argument list, detecting a serve session,
 * and splitting off the program name.
 */
#include "src/runner_kit/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::runner_kit {
namespace {

using common::CommandLineExit;
using common::Json;

// What a parse came to: the request, or the exit status and the text printed.
struct Outcome {
  // The oracle uses the same sentinel, so a successful parse compares equal only when both sides
  // parsed.
  int status = -1;  // -1: parsed
  std::string request;
  std::string output;
  bool operator==(const Outcome&) const = default;
};

// gtest calls this to print a failing Outcome. The JSON escaping makes empty strings, newlines and
// spaces in the request visible.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{status " << outcome.status << ", request " << Json(outcome.request).dump() << ", output "
      << Json(outcome.output).dump() << "}";
}

// A runner as the synthesis runners are: its request must be an object.
Runner synthesis_runner() {
  // any_request_value is left unset, so this runner accepts only an object, as the
  // LoadRunnerRequest tests show.
  Runner runner;
  runner.name = "cadence_runner";
  runner.description = "Run CosyVoice3 synthesis.";
  return runner;
}

// A runner as the ASR runner is: any JSON value is its request.
Runner any_value_runner() {
  Runner runner;
  runner.name = "scribe_runner";
  runner.description = "Run local FunASR transcription";
  runner.any_request_value = true;
  return runner;
}

// The request document at `path` as a synthesis runner reads it.
Json load_json_file(const std::filesystem::path& path) {
  return load_runner_request(synthesis_runner(), common::path_text(path));
}

Outcome parse_outcome(const std::vector<std::string>& argv) {
  try {
    // The prog and description match the oracle's ArgumentParser, so usage and error text can
    // match byte for byte.
    const common::ParserSettings parser = parser_settings(synthesis_runner(), "cadence_runner");
    return Outcome{-1, common::parse_request_command_line(argv, parser).request, ""};
  } catch (const CommandLineExit& exit) {
    // Help exits with status 0 and its text. Errors exit with status 2, the usage line and the
    // error message.
    return Outcome{exit.status(), "", exit.output()};
  }
}

// Reads one JSON argv per line and parses it with the same prog, description and required
// --request option. stdout and stderr are captured together, and each result is printed as one
// JSON line in Outcome's shape, so line n answers case n.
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

TEST(RunnerParser, AgreesWithArgparseOnGeneratedCommandLines) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  // The tokens cover option prefixes ("--req", "--r="), help variants, "-5" that looks like a
  // number, "--", "-", an empty string and tokens containing spaces. All of these are places where
  // a hand-written parser could differ from argparse.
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
  // A fixed seed makes the same 3001 cases every run, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  std::vector<std::vector<std::string>> cases = {{}};
  for (int n = 0; n < 3000; ++n) {
    // Each case has 0 to 4 tokens. Together with the empty case first, 3001 command lines are
    // checked.
    std::vector<std::string> argv(rng() % 5);
    for (auto& arg : argv) arg = tokens[rng() % tokens.size()];
    cases.push_back(argv);
  }
  std::string input;
  for (const auto& argv : cases) input += Json(argv).dump() + "\n";
  // One Python run answers every case, instead of one process per case.
  std::istringstream oracle(testing::run_python_oracle(ARGPARSE_ORACLE, input));

  std::string line;
  for (const auto& argv : cases) {
    // Stops the test if the oracle printed fewer lines than there are cases.
    ASSERT_TRUE(std::getline(oracle, line));
    const Json expected = Json::parse(line);
    const Outcome want{expected["status"].get<int>(), expected["request"].get<std::string>(),
                       expected["output"].get<std::string>()};
    EXPECT_EQ(parse_outcome(argv), want) << "argv: " << Json(argv).dump();
  }
}

TEST(RunnerParser, HelpShowsDescriptionAndOptionHelp) {
  const Outcome outcome = parse_outcome({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.output.find("Run CosyVoice3 synthesis."), std::string::npos);
  EXPECT_NE(outcome.output.find("Path to request JSON"), std::string::npos);
}

TEST(LoadRunnerRequest, ReadsObjectsWithOrWithoutByteOrderMark) {
  testing::TempDir dir;
  const auto plain = dir.write("plain.json", R"({"b": 1, "a": "é"})");
  // The same object behind a UTF-8 byte order mark must read the same as without it.
  const auto bom = dir.write("bom.json", "\xEF\xBB\xBF{\"b\": 1, \"a\": \"\xC3\xA9\"}");
  for (const auto& path : {plain, bom}) {
    const Json request = load_json_file(path);
    // "b" stays ahead of "a", so the loaded object keeps the file's key order instead of sorting
    // it.
    EXPECT_EQ(request.dump(), R"({"b":1,"a":"é"})") << path;
  }
}

TEST(LoadRunnerRequest, RejectsWhatIsNotARequestObject) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: only the error kind is checked
  };
  // An empty message checks only that a ValueError is raised. "two-boms" shows that only one mark
  // is stripped, since the second makes the JSON invalid.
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
      load_json_file(path);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

TEST(LoadRunnerRequest, MissingFileAndDirectoryAreOsErrorsNamingThePath) {
  testing::TempDir dir;
  const auto missing = dir / "missing.json";
  // The inner catch checks the message and then rethrows, so EXPECT_THROW still sees the error's
  // type.
  EXPECT_THROW(
      {
        try {
          load_json_file(missing);
        } catch (const common::FileNotFoundError& error) {
          EXPECT_EQ(std::string(error.what()),
                    "[Errno 2] No such file or directory: " + testing::repr_path(missing));
          throw;
        }
      },
      common::FileNotFoundError);
  // A directory given as the request path is an OSError.
  EXPECT_THROW(load_json_file(dir.path()), common::OSError);
}

TEST(LoadRunnerRequest, AnyJsonValueOnlyForTheRunnerThatTakesIt) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* read;  // as the any-value runner reads it (JSON text)
  };
  // The any-value runner strips a byte order mark from every kind of value, not only objects, as
  // the "string" case shows.
  const Case cases[] = {
      {"array", "[1, 2]", "[1,2]"},
      {"string", "\xEF\xBB\xBF\"text\"", "\"text\""},
      {"number", "12", "12"},
      {"null", "null", "null"},
      {"object", "{\"a\": [true]}", "{\"a\":[true]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = common::path_text(dir.write(c.name, c.bytes));
    EXPECT_EQ(load_runner_request(any_value_runner(), path).dump(), c.read);
    // The synthesis runner accepts the object, so only the other kinds are checked for refusal.
    if (std::string_view(c.name) == "object") continue;
    try {
      load_runner_request(synthesis_runner(), path);
      ADD_FAILURE() << "accepted";
    } catch (const common::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Request JSON must be an object");
    }
  }
  // Reading errors stay Python's for both.
  const std::string broken = common::path_text(dir.write("broken", "{\"a\": }"));
  // Read and parse errors keep their own types even for the runner that takes any value.
  EXPECT_THROW(load_runner_request(any_value_runner(), broken), common::JSONDecodeError);
  EXPECT_THROW(load_runner_request(any_value_runner(), common::path_text(dir / "missing")),
               common::FileNotFoundError);
}

TEST(RunnerParser, HelpAndUsageCarryTheProgramNameAndTheRunnersDescription) {
  const Runner runners[] = {synthesis_runner(), any_value_runner()};
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.name);
    const common::ParserSettings parser = parser_settings(runner, "shown_" + runner.name);
    EXPECT_EQ(parser.prog, "shown_" + runner.name);
    // The help text is argparse's layout: the usage line, a blank line, the description, then
    // options with their help in aligned columns.
    EXPECT_EQ(common::help_text(parser),
              "usage: shown_" + runner.name + " [-h] --request REQUEST\n\n" + runner.description +
                  "\n\noptions:\n"
                  "  -h, --help         show this help message and exit\n"
                  "  --request REQUEST  Path to request JSON\n");
    try {
      // "--serve" is not an option of this parser. The expected text shows the missing --request
      // reported with status 2, not the unknown argument.
      common::parse_request_command_line({"--serve"}, parser);
      ADD_FAILURE() << "parsed";
    } catch (const CommandLineExit& exit) {
      EXPECT_EQ(exit.status(), 2);
      EXPECT_EQ(exit.output(), "usage: shown_" + runner.name + " [-h] --request REQUEST\nshown_" +
                                   runner.name +
                                   ": error: the following arguments are required: --request\n");
    }
  }
}

// An absent or empty caller list falls back to the process's arguments. Any non-empty list wins,
// even {""}.
TEST(RunnerArguments, PythonCallersListWinsUnlessEmpty) {
  using Arguments = std::vector<std::string>;
  const Arguments from_process = {"--request", "process.json"};
  struct Case {
    std::optional<Arguments> argv;
    Arguments effective;
  };
  const Case cases[] = {
      {std::nullopt, from_process},
      {Arguments{}, from_process},
      {Arguments{"--serve"}, {"--serve"}},
      {Arguments{"--request", "given.json"}, {"--request", "given.json"}},
      {Arguments{""}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_arguments(c.argv, from_process), c.effective)
        << "argv: " << (c.argv ? Json(*c.argv).dump() : "None");
  }
}

// A session is asked for only when the arguments are exactly {"--serve"}. A repeat, an extra
// argument, a prefix, "=", a change of case or a short form all give false.
TEST(RunnerArguments, OnlyTheLoneServeOptionAsksForASession) {
  struct Case {
    std::vector<std::string> arguments;
    bool serve;
  };
  const Case cases[] = {
      {{"--serve"}, true},
      {{}, false},
      {{"--serve", "--serve"}, false},
      {{"--serve", "--request", "r.json"}, false},
      {{"--request", "--serve"}, false},
      {{"--serv"}, false},
      {{"--serve="}, false},
      {{"--SERVE"}, false},
      {{"-s"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_requested(c.arguments), c.serve) << "arguments: " << Json(c.arguments).dump();
  }
}

// The program name is the text after the last "/" or "\\", so a Windows path splits here too and
// "parlance_runner.exe" keeps its extension. A trailing slash or an empty first argument gives an
// empty name. The fallback is used only when the command line is empty.
TEST(RunnerArguments, ProgramNameIsTheLastPartOfTheFirstArgument) {
  using Arguments = std::vector<std::string>;
  struct Case {
    Arguments command_line;
    std::string prog;
    Arguments arguments;
  };
  const Case cases[] = {
      {{}, "fallback_runner", {}},
      {{"cadence_runner"}, "cadence_runner", {}},
      {{"/opt/velmora/bin/cadence_runner", "--serve"}, "cadence_runner", {"--serve"}},
      {{"C:\\Velmora\\parlance_runner.exe", "--request", "a b.json"},
       "parlance_runner.exe",
       {"--request", "a b.json"}},
      {{"runners/", "-h"}, "", {"-h"}},
      {{"", "--request", "r.json"}, "", {"--request", "r.json"}},
  };
  for (const auto& c : cases) {
    // Every element after the first is returned unchanged as the arguments.
    const ProgramArguments split = split_program_arguments(c.command_line, "fallback_runner");
    EXPECT_EQ(split.prog, c.prog) << "command line: " << Json(c.command_line).dump();
    EXPECT_EQ(split.arguments, c.arguments) << "command line: " << Json(c.command_line).dump();
  }
}

}  // namespace
}  // namespace velmora::runner_kit
