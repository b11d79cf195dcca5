#include "src/common/request_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/report_writer.h"
#include "tests/support/python_oracle.h"

namespace velmora::common {
namespace {

// What a request helper gave: its result, or the error kind and message.
template <class Function>
Json outcome(Function function) {
  try {
    return Json::array({"", function()});
  } catch (const Error& error) {
    return Json::array({error.kind(), error.what()});
  }
}

// For each request value: type(v).__name__, str(Path(v)), what `(v or {})`
// gives when read with .get, and the KeyError text of v used as a key.
TEST(RequestDocument, HelpersMatchPythonOnRequestValues) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> documents = {
      "null", "true",          "false",    "0",
      "7",    "-0.0",          "2.5",      "18446744073709551615",
      "\"\"", "\"a//b/./c/\"", "\"it's\"", "\"caf\\u00e9\"",
      "[]",   "[\"a\"]",       "{}",       "{\"fp16\": 0}",
      "-123456789012345678901234567890",   "NaN"};
  // Each value, and a key spelled like it.
  Json cases = Json::array();
  for (const std::string& document : documents) {
    const Json value = parse_json(document);
    cases.push_back(Json::array({value, value.is_string() ? value.get<std::string>() : document}));
  }
  const std::string script = R"PY(
import json, sys
from pathlib import Path
def outcome(function):
    try:
        return ["", function()]
    except (TypeError, AttributeError, KeyError) as e:
        return [type(e).__name__, str(e)]
def params(v):
    p = v or {}
    p.get("fp16", True)
    return p
out = []
for v, key in json.load(open(sys.argv[1], encoding="utf-8")):
    out.append([type(v).__name__, outcome(lambda: str(Path(v))), outcome(lambda: params(v)),
                outcome(lambda: {}[key])])
print(json.dumps(out))
)PY";
  const Json expected = parse_json(testing::run_python_oracle(script, dumps_indented(cases)));
  ASSERT_EQ(expected.size(), cases.size());
  const Json empty = Json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& value = cases[i][0];
    const std::string key = cases[i][1].get<std::string>();
    SCOPED_TRACE(dumps_indented(value));
    EXPECT_EQ(python_type_name(value), expected[i][0]);
    EXPECT_EQ(outcome([&] { return request_path_text(value); }), expected[i][1]);
    EXPECT_EQ(outcome([&] { return params_object(value); }), expected[i][2]);
    EXPECT_EQ(outcome([&] { return require_key(empty, key); }), expected[i][3]);
  }
}

TEST(RequestDocument, PresentNullIsKeptAndMissingKeyIsNull) {
  const Json request = parse_json(R"({"a": null, "b": 0})");
  EXPECT_TRUE(require_key(request, "a").is_null());
  EXPECT_EQ(require_key(request, "b"), 0);
  EXPECT_TRUE(optional_key(request, "a").is_null());
  EXPECT_TRUE(optional_key(request, "missing").is_null());
  EXPECT_EQ(&require_key(request, "b"), &request["b"]);
}

}  // namespace
}  // namespace velmora::common

namespace velmora::common {
namespace {

// A request file read as Python reads it with the "utf-8-sig" codec: the
// outcome's kind and text equal those of open(path, encoding="utf-8-sig")
// followed by json.load.
TEST(LoadRequestJson, RefusesWhatPythonsReaderRefuses) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  const std::vector<std::string> contents = {
      "\xff{}", "{\"a\": \"\xe2\x82\"}", "\xef\xbb\xbf{\"a\": \"\xc3\"}", "{\"\xed\xa0\x80\": 1}",
      "\xef\xbb\xbf\xef\xbb\xbf{}", std::string("{} \0", 4), "[1]", "\xef\xbb\xbf", "{\"a\": NaN}"};
  testing::TempDir dir;
  Json paths = Json::array();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    paths.push_back(dir.write("request" + std::to_string(i) + ".json", contents[i]).string());
  }
  const Json expected = parse_json(testing::run_python_oracle(R"PY(
import json, sys
out = []
for path in json.load(open(sys.argv[1])):
    try:
        with open(path, encoding="utf-8-sig") as f:
            value = json.load(f)
        if not isinstance(value, dict):
            raise ValueError("Request JSON must be an object")
        out.append(["", json.dumps(value, indent=2, ensure_ascii=False)])
    except ValueError as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
)PY",
                                                              paths.dump()));
  ASSERT_EQ(expected.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(paths[i].get<std::string>());
    Json actual;
    try {
      actual = Json::array({"", dumps_indented(load_request_json(paths[i].get<std::string>()))});
    } catch (const Error& error) {
      actual = Json::array({error.kind(), error.what()});
    }
    EXPECT_EQ(actual, expected[i]);
  }
}

// The ASR runner's reading: the same bytes rules and errors as
// load_request_json, but a top-level value that is not an object is returned
// for the job to refuse.
TEST(LoadRequestDocument, ReadsLikeLoadRequestJsonButTakesAnyValue) {
  struct Case {
    std::string content;
    Json expected;
  };
  const Case cases[] = {
      {"\xef\xbb\xbf[1]", Json::array({"", Json::array({1})})},
      {"\"text\"", Json::array({"", "text"})},
      {"{\"a\": 2}", Json::array({"", Json{{"a", 2}}})},
      {"\xff{}", Json::array({"UnicodeDecodeError",
                              "'utf-8' codec can't decode byte 0xff in position 0: "
                              "invalid start byte"})},
      {"\xef\xbb\xbf\xff", Json::array({"UnicodeDecodeError",
                                        "'utf-8' codec can't decode byte 0xff in position 0: "
                                        "invalid start byte"})},
      {"[1", Json::array({"JSONDecodeError", "Expecting ',' delimiter: line 1 column 3 (char 2)"})},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto path = dir.write("request.json", c.content);
    EXPECT_EQ(outcome([&] { return load_request_document(path); }), c.expected);
  }
}

// A lone surrogate escape fails a request only where the job reads: under
// one of the keys it reads (in a value, a nested value or a nested key), or
// through the request accessors; elsewhere the request is read as json.loads
// reads it. The error names the first such escape in the document.
TEST(RequestDocument, LoneSurrogatesFailOnlyWhereTheJobReads) {
  const char* const READ[] = {"text", "params"};
  struct Case {
    const char* text;
    const char* refused_at;  // "" when the request reads without error
  };
  const Case cases[] = {
      {R"({"note": "\ud800", "text": "hi"})", ""},
      {R"({"\udc00": 1, "text": "hi"})", ""},
      {R"({"\ud800": 1, "\ud800": 2, "text": "hi"})", ""},
      {R"({"worker": {"a": ["\udfff", {"\ud800x": 1}]}, "text": "hi"})", ""},
      {R"({"texts": "\ud800", "text": "hi"})", ""},
      {R"({"text": "\ud800hi"})", "line 1 column 11 (char 10)"},
      {R"({"params": {"speed": 1, "prompt_text": ["\udbff"]}})", "line 1 column 42 (char 41)"},
      {R"({"params": {"\udc00": 1}})", "line 1 column 14 (char 13)"},
      {R"({"note": "\ud800", "params": {}, "text": "\udc01"})", "line 1 column 43 (char 42)"},
      {R"({"text": "\ud800", "params": {"a": "\ud801"}})", "line 1 column 11 (char 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json request;
    ASSERT_NO_THROW(request = parse_request_json(c.text));
    const std::string refused =
        *c.refused_at == '\0' ? std::string()
                              : std::string("Lone surrogate in \\uXXXX escape: ") + c.refused_at;
    const auto read = [&](const auto& function) {
      try {
        function();
        return std::string();
      } catch (const ValueError& error) {
        return std::string(error.what());
      }
    };
    EXPECT_EQ(read([&] { check_readable_members(request, READ); }), refused);
    // The accessors refuse what they return when it holds one.
    std::string by_accessor = read([&] { optional_key(request, "params"); });
    if (by_accessor.empty()) by_accessor = read([&] { require_key(request, "text"); });
    if (refused.empty()) {
      EXPECT_EQ(by_accessor, "");
    } else {
      EXPECT_NE(by_accessor, "");
    }
    EXPECT_EQ(read([&] { optional_key(request, "missing"); }), "");
  }
}

}  // namespace
}  // namespace velmora::common
