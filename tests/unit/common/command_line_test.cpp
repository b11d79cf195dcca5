#include "src/common/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "tests/support/python_oracle.h"

namespace velmora::common {
namespace {

const ParserSettings PARSER{"runner", "Run a job."};

// The parse as argparse reports it: status -1 and the request, or the exit
// status and the text printed.
Json outcome(const std::vector<std::string>& argv) {
  try {
    return Json::array({-1, parse_request_command_line(argv, PARSER).request, ""});
  } catch (const CommandLineExit& exit) {
    return Json::array({exit.status(), "", exit.output()});
  }
}

// A value after --request is taken unless argparse reads it as an option: a
// leading "-" makes an option, except for a negative number (-5, -.5, -1.5
// but not -5. or -.) and text with a space.
TEST(ParseRequestCommandLine, ValueAfterRequestAsArgparseTakesIt) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> values = {
      "job.json", "",     "-",  "--",   "-5",    "-05", "-.5",   "-1.5", "-5.",  "-.", "-..5",
      "-1.2.3",   "-5e3", "-x", "-x y", "--x y", "-h",  "--req", "- 5.", "-5.x", "--5"};
  Json cases = Json::array();
  for (const std::string& value : values) cases.push_back(Json::array({"--request", value}));
  const std::string script = R"PY(
import argparse, contextlib, io, json, sys
out = []
for argv in json.load(open(sys.argv[1])):
    parser = argparse.ArgumentParser(prog="runner", description="Run a job.")
    parser.add_argument("--request", required=True, help="Path to request JSON")
    text = io.StringIO()
    try:
        with contextlib.redirect_stdout(text), contextlib.redirect_stderr(text):
            out.append([-1, parser.parse_args(argv).request, ""])
    except SystemExit as exit:
        out.append([exit.code, "", text.getvalue()])
print(json.dumps(out))
)PY";
  const Json expected = parse_json(testing::run_python_oracle(script, cases.dump()));
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome(cases[i].get<std::vector<std::string>>()), expected[i]) << cases[i].dump();
  }
}

}  // namespace
}  // namespace velmora::common
