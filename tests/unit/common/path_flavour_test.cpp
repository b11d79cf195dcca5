#include "src/common/path_flavour.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/common/files.h"
#include "src/common/json_value.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace velmora::common {
namespace {

constexpr PathFlavour POSIX = PathFlavour::posix;
constexpr PathFlavour WINDOWS = PathFlavour::windows;

const char* flavour_name(PathFlavour flavour) { return flavour == WINDOWS ? "windows" : "posix"; }

TEST(NormalizePath, PosixForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "."},          {".", "."},           {"a/b", "a/b"},       {"a//b/./c/", "a/b/c"},
      {"./a", "a"},       {"a/..", "a/.."},     {"/", "/"},           {"//", "//"},
      {"///", "/"},       {"//a//b", "//a/b"},  {"////a", "/a"},      {"a\\b", "a\\b"},
      {"C:/x", "C:/x"},   {"/./", "/"},         {"..", ".."},         {" a /b ", " a /b "}};
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.text, POSIX), c.expected) << c.text;
  }
}

TEST(NormalizePath, WindowsForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"C:/Users//me/./x/", "C:\\Users\\me\\x"},
      {"c:", "c:"},
      {"C:a/b", "C:a\\b"},
      {"C:\\", "C:\\"},
      {"/x", "\\x"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"//server/share", "\\\\server\\share\\"},
      {"//server", "\\server"},
      // A share left empty keeps its drive and gets no root, so that this
      // text reads back as itself (Python 3.11 gives "\\server\\").
      {"//server/", "\\\\server\\"},
      {"\\\\?\\UNC\\srv\\", "\\\\?\\UNC\\srv\\"},
      // Only "\\?\UNC\" leads to a share (Python 3.11 gives "\\?\\srv\sh\").
      {"\\\\?\\\\\\srv\\sh", "\\\\?\\\\srv\\sh"},
      // A share that cannot be split after "\\?\UNC\" prints as one that can.
      {"\\\\?\\UNC\\\\srv\\sh\\x", "\\\\?\\UNC\\srv\\sh\\x"},
      // A first name that starts like a drive stays after ".\\" (Python 3.11 gives "c:a").
      {"./c:a", ".\\c:a"},
      {"C:/out/../c:a", "C:\\out\\..\\c:a"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\UNC\\srv\\sh\\x", "\\\\?\\UNC\\srv\\sh\\x"},
      {"1:/x", "1:\\x"},
      {"a/../b", "a\\..\\b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.text, WINDOWS), c.expected) << c.text;
  }
}

// Two path texts, their flavour and whether paths_equal holds for them.
struct EqualityCase {
  const char* a;
  const char* b;
  PathFlavour flavour;
  bool expected;
};

void expect_equality(std::span<const EqualityCase> cases) {
  for (const EqualityCase& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b, c.flavour), c.expected)
        << flavour_name(c.flavour) << ": " << c.a << " vs " << c.b;
  }
}

TEST(PathsEqual, CaseMattersOnlyOnWindows) {
  const EqualityCase cases[] = {
      {"a/b", "a//b/", POSIX, true},
      {"a/B", "a/b", POSIX, false},
      {"//a", "/a", POSIX, false},
      {"///a", "/a", POSIX, true},
      {"C:/A/b", "c:\\a\\B", WINDOWS, true},
      {"C:/a", "C:a", WINDOWS, false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", WINDOWS, true},
      {"\xd0\x96", "\xd0\xb6", WINDOWS, true},
      {"\xc4\xb0", "i\xcc\x87", WINDOWS, true},
      {"\xc4\xb0", "i", WINDOWS, false},
      {"//Srv/Sh/x", "\\\\srv\\sh\\X", WINDOWS, true},
      {"a", "a/.", WINDOWS, true},
      // A path equals its normal form.
      {"\\\\?\\UNC\\\\?\\UNC\\s\\x", "\\\\?\\UNC\\?\\UNC\\s\\x", WINDOWS, true}};
  expect_equality(cases);
}

// Letter case as pathlib ignores it on Windows: str.lower() of each part,
// with its final-sigma rule, U+0130 lowering to two code points and no case
// folding (so "ß" stays apart from "ss"); POSIX compares the bytes. The table
// holds pathlib's answers, which the oracle confirms where it can run.
TEST(PathsEqual, LetterCaseAsPathlibLowerCasesParts) {
  const EqualityCase cases[] = {
      // ΟΔΟΣ: the last capital sigma lowers to the final form.
      {"C:\\\xce\x9f\xce\x94\xce\x9f\xce\xa3", "c:\\\xce\xbf\xce\xb4\xce\xbf\xcf\x82", WINDOWS,
       true},
      {"C:\\\xce\x9f\xce\x94\xce\x9f\xce\xa3", "c:\\\xce\xbf\xce\xb4\xce\xbf\xcf\x83", WINDOWS,
       false},
      {"\xce\x9f\xce\xa3\\x", "\xce\xbf\xcf\x82/X", WINDOWS, true},  // each part on its own
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1", WINDOWS, true},       // ΣΑ: not final
      {"\xce\xa3", "\xcf\x83", WINDOWS, true},                       // no letter before it
      {"A'\xce\xa3", "a'\xcf\x82", WINDOWS, true},                   // apostrophe skipped
      {"A\xce\xa3.txt", "a\xcf\x83.txt", WINDOWS, true},             // period skipped, t follows
      {"A\xce\xa3.1", "a\xcf\x82.1", WINDOWS, true},                 // a digit is no letter
      {"A\xce\xa3\xcc\x81", "a\xcf\x82\xcc\x81", WINDOWS, true},     // combining mark skipped
      {"GROSS", "gro\xc3\x9f", WINDOWS, false},                      // ß is not "ss"
      {"Gro\xc3\x9f", "GRO\xc3\x9f", WINDOWS, true},
      {"\xe1\xba\x9e", "\xc3\x9f", WINDOWS, true},             // capital ẞ lowers to ß
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul", WINDOWS, true},  // İ is i + dot above
      {"\xc4\xb0stanbul", "istanbul", WINDOWS, false},
      {"I", "\xc4\xb1", WINDOWS, false},  // dotless ı is its own
      {"C:/Models\\X", "c:\\models/x/", WINDOWS, true},
      {"//Srv/Share/\xce\x9f\xce\x94\xce\x9f\xce\xa3",
       "\\\\srv\\share\\\xce\xbf\xce\xb4\xce\xbf\xcf\x82", WINDOWS, true},
      {"/models/X", "/models/x", POSIX, false},
      {"/models/x/", "//models/x", POSIX, false},
      {"/models/./x/", "/models//x", POSIX, true},
      {"/models\\x", "/models/x", POSIX, false},
  };
  expect_equality(cases);
  VELMORA_NEEDS_PYTHON_ORACLE();
  std::string input;
  for (const EqualityCase& c : cases) {
    input += Json::array({flavour_name(c.flavour), c.a, c.b}).dump(-1, ' ', true) + "\n";
  }
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, sys\n"
      "from pathlib import PurePosixPath, PureWindowsPath\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    flavour, a, b = json.loads(line)\n"
      "    P = PureWindowsPath if flavour == 'windows' else PurePosixPath\n"
      "    print(json.dumps(P(a) == P(b)))\n",
      input));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i] == "true", cases[i].expected) << cases[i].a << " vs " << cases[i].b;
  }
}

TEST(ParentPath, StopsAtTheAnchor) {
  struct Case {
    const char* text;
    PathFlavour flavour;
    const char* expected;
  };
  const Case cases[] = {
      {"a/b", POSIX, "a"},           {"a", POSIX, "."},          {"", POSIX, "."},
      {"/", POSIX, "/"},             {"/a", POSIX, "/"},         {"//a", POSIX, "//"},
      {"a/..", POSIX, "a"},          {"C:\\a", WINDOWS, "C:\\"}, {"C:\\", WINDOWS, "C:\\"},
      {"C:a", WINDOWS, "C:"},        {"C:", WINDOWS, "C:"},      {"//srv/sh/x", WINDOWS, "\\\\srv\\sh\\"},
      {"out/voice.wav", WINDOWS, "out"}};
  for (const Case& c : cases) {
    EXPECT_EQ(parent_path(c.text, c.flavour), c.expected) << c.text;
  }
}

TEST(JoinPath, FollowsPathlibAnchors) {
  struct Case {
    const char* base;
    const char* name;
    PathFlavour flavour;
    const char* expected;
  };
  const Case cases[] = {
      {"out", "reference_prompt.wav", POSIX, "out/reference_prompt.wav"},
      {"", "a", POSIX, "a"},
      {"a", "", POSIX, "a"},
      {"a", "/b", POSIX, "/b"},
      {"C:/out", "reference_prompt.wav", WINDOWS, "C:\\out\\reference_prompt.wav"},
      {"C:/out", "/x", WINDOWS, "C:\\x"},
      {"C:/out", "D:x", WINDOWS, "D:x"},
      {"C:/out", "c:x", WINDOWS, "C:\\out\\x"},
      {"C:", "x", WINDOWS, "C:x"},
      {"//srv/sh", "x", WINDOWS, "\\\\srv\\sh\\x"},
      {"a", "//srv/sh/y", WINDOWS, "\\\\srv\\sh\\y"},
      // A name onto a server without a share becomes the share.
      {"//srv/", "x/y", WINDOWS, "\\\\srv\\x\\y"},
      {"//srv/", "x", WINDOWS, "\\\\srv\\x\\"}};
  for (const Case& c : cases) {
    EXPECT_EQ(join_path(c.base, c.name, c.flavour), c.expected) << c.base << " / " << c.name;
  }
}

// Random path texts built from the pieces where the two grammars differ.
class PathGenerator {
 public:
  explicit PathGenerator(unsigned seed) : rng_(seed) {}

  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(rng_); }

  std::string path() {
    static const char* const PIECES[] = {
        "a", "B", "ab", ".", "..", "", "/", "/", "\\", "\\", "C:", "c:", "Z:", "1:", ":",
        "//srv/sh", "\\\\srv\\sh", "\\\\?\\", "//?/", "UNC\\", "UNC/", " ", "x y", "\xc3\xa9",
        "\xc3\x89", "\xd0\x96", "\xd0\xb6", "\xc4\xb0", "i\xcc\x87", "\xe4\xb8\xad", "\xc3\x9f",
        "\xe1\xba\x9e", "\xe2\x84\xaa", "k"};
    std::string out;
    for (int n = pick(7); n > 0; --n) out += PIECES[pick(sizeof PIECES / sizeof PIECES[0])];
    return out;
  }

  // Often a variant of `a` that pathlib may or may not call equal to it.
  std::string other(const std::string& a) {
    std::string b = a;
    switch (pick(5)) {
      case 0: return path();
      case 1:
        for (char& c : b) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        return b;
      case 2:
        for (char& c : b) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
        return b;
      case 3: return "./" + b + "/";
      default: return b;
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(PathFlavour, MatchesPathlibOnGeneratedPaths) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  PathGenerator gen(31337);
  std::vector<Json> cases;
  std::string input;
  for (int i = 0; i < 8000; ++i) {
    const PathFlavour flavour = i % 2 == 0 ? WINDOWS : POSIX;
    const std::string a = gen.path();
    cases.push_back(Json::array({flavour_name(flavour), a, gen.other(a)}));
    input += cases.back().dump(-1, ' ', true) + "\n";
  }
  const auto lines = testing::split_lines(testing::run_python_oracle(
      "import json, sys\n"
      "from pathlib import PurePosixPath, PureWindowsPath\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    flavour, a, b = json.loads(line)\n"
      "    P = PureWindowsPath if flavour == 'windows' else PurePosixPath\n"
      "    paths = [P(a), P(a).parent, P(a) / b]\n"
      "    texts = [str(p) for p in paths]\n"
      "    stable = all(str(P(t)) == t and P(t) == p for t, p in zip(texts, paths))\n"
      "    print(json.dumps([texts[0], P(a) == P(b), texts[1], texts[2], stable]))\n",
      input));
  ASSERT_EQ(lines.size(), cases.size());
  int equal_pairs = 0;
  int unstable = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dump());
    const PathFlavour flavour = cases[i][0] == "windows" ? WINDOWS : POSIX;
    const std::string a = cases[i][1].get<std::string>();
    const std::string b = cases[i][2].get<std::string>();
    const Json expected = parse_json(lines[i]);
    // Where Python 3.11 prints a text that reads back as another path (a
    // server with an empty share, a share after a plain "\\?\", "c:a" from
    // "./c:a"), ours stays a normal form instead.
    if (!expected[4].get<bool>()) {
      ++unstable;
      EXPECT_EQ(normalize_path(normalize_path(a, flavour), flavour), normalize_path(a, flavour));
      continue;
    }
    ASSERT_EQ(normalize_path(a, flavour), expected[0].get<std::string>());
    ASSERT_EQ(paths_equal(a, b, flavour), expected[1].get<bool>());
    ASSERT_EQ(parent_path(a, flavour), expected[2].get<std::string>());
    ASSERT_EQ(join_path(a, b, flavour), expected[3].get<std::string>());
    equal_pairs += expected[1].get<bool>() ? 1 : 0;
  }
  // The generator must exercise both answers of the equality.
  EXPECT_GT(equal_pairs, 1000);
  EXPECT_LT(equal_pairs, 7000);
  EXPECT_LT(unstable, 100);
}

TEST(PathFlavour, NativeIsThePlatformsGrammar) {
#ifdef _WIN32
  EXPECT_EQ(native_flavour, WINDOWS);
  struct Case {
    std::string text;
    std::string normal;
    std::string parent;
  };
  const Case cases[] = {
      {"C:/Users//Ren\xc3\xa9/./runs/", "C:\\Users\\Ren\xc3\xa9\\runs", "C:\\Users\\Ren\xc3\xa9"},
      {"c:\\runs\\report.json", "c:\\runs\\report.json", "c:\\runs"},
      {"//server/share/out/a.wav", "\\\\server\\share\\out\\a.wav", "\\\\server\\share\\out"},
      {"runs/../out", "runs\\..\\out", "runs\\.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_path(c.text), c.normal);
    EXPECT_EQ(parent_path(c.text), c.parent);
  }
  EXPECT_EQ(join_path("C:/runs", "report.json"), "C:\\runs\\report.json");
  EXPECT_FALSE(paths_equal("C:\\runs\\a.wav", "C:\\runs\\b.wav"));
#else
  EXPECT_EQ(native_flavour, POSIX);
  EXPECT_EQ(normalize_path("a//b/"), "a/b");
#endif
}

#ifdef _WIN32
// What the native flavour calls equal, the file system opens as one file:
// letter case and either slash do not matter to Windows.
TEST(PathFlavour, NativeEqualityAgreesWithTheFileSystem) {
  namespace fs = std::filesystem;
  velmora::testing::TempDir dir;
  const std::string root = path_text(dir.path());
  dir.write("Report.JSON", "report");
  fs::create_directories(dir / "Runs");
  dir.write("Runs/Out.wav", "audio");
  const std::string spellings[][2] = {
      {root + "\\Report.JSON", root + "/report.json"},
      {root + "\\Runs\\Out.wav", root + "//RUNS/./out.WAV"},
      {root + "\\Runs\\Out.wav", root + "\\runs/OUT.wav"},
  };
  for (const auto& pair : spellings) {
    SCOPED_TRACE(pair[0] + " | " + pair[1]);
    EXPECT_TRUE(paths_equal(pair[0], pair[1]));
    EXPECT_TRUE(fs::equivalent(path_from_text(pair[0]), path_from_text(pair[1])));
  }
}
#endif

}  // namespace
}  // namespace velmora::common
