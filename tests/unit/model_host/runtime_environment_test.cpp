/*
 * Exercises the helpers that edit the embedded interpreter's state: sys.path entries, DLL
 * directory registration through os.add_dll_directory, the PATH variable and import_from. SetUp
 * makes sure an interpreter is running, and run_python patches os or defines names in __main__ so
 * that each helper meets a known Python function. The interpreter's state outlives each test, so
 * the kept-handle list and sys.path carry over from one test to the next. Each test checks its
 * outcome from the Python side and from the C++ side.
 */
#include "src/model_host/runtime_environment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/model_host/python_host.h"

namespace velmora::model_host {
namespace {

// Runs Python statements in __main__ (test set-up only).
void run_python(const std::string& code) {
  // exec runs with __main__'s dictionary as globals, so names the code defines, such as calls, can
  // later be read through import_attribute("__main__", ...).
  import_module("builtins")
      .attr("exec")
      .call({Object::text(code), import_module("__main__").attr("__dict__")});
}

class RuntimeEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { ensure_interpreter(); }
};

TEST_F(RuntimeEnvironment, SysPathEditsOnlyWhenTheExactTextIsAbsent) {
  struct Case {
    const char* entry;
    bool front;
    bool added;
  };
  // The cases run in order and build on each other. A repeated text is refused. A trailing slash
  // counts as new text. The last append is refused because the front insert already placed that
  // exact text.
  const Case cases[] = {
      {"/velmora/env/site-packages", true, true},   {"/velmora/env/site-packages", true, false},
      {"/velmora/env/site-packages/", true, true},  // another text, though the same directory
      {"/velmora/base/Lib", false, true},           {"/velmora/base/Lib", false, false},
      {"/velmora/env/site-packages", false, false},
  };
  for (const Case& c : cases) {
    const bool added =
        c.front ? sys_path_insert_front_if_absent(c.entry) : sys_path_append_if_absent(c.entry);
    EXPECT_EQ(added, c.added) << c.entry << (c.front ? " front" : " end");
  }
  const Object path = import_attribute("sys", "path");
  const auto at = [&](int index) {
    return path.call_method("__getitem__", {Object::integer(index)}).str();
  };
  // Trace: the slash variant was inserted at the front after the plain one, so it sits at index 0
  // and pushes the plain one to index 1. The base Lib entry was appended, so it is last.
  EXPECT_EQ(at(0), "/velmora/env/site-packages/");
  EXPECT_EQ(at(1), "/velmora/env/site-packages");
  EXPECT_EQ(at(-1), "/velmora/base/Lib");
}

TEST_F(RuntimeEnvironment, DllDirectoriesThroughWhateverOsOffers) {
  // NotADirectoryError is an OSError subclass and LookupError is not, which lets one fake yield
  // each outcome.
  run_python(R"(
import os
calls = []
def fake_add(path):
    calls.append(path)
    if path.endswith("file"):
        raise NotADirectoryError(20, "Not a directory", path)
    if path.endswith("odd"):
        raise LookupError("not an OS error")
    return ("handle", path)
os.add_dll_directory = fake_add
)");
  EXPECT_EQ(add_dll_directory_ignoring_os_error("/env/Scripts"), DllDirectoryOutcome::added);
  // An OSError becomes refused, while any other Python exception surfaces as PythonError.
  EXPECT_EQ(add_dll_directory_ignoring_os_error("/env/a file"), DllDirectoryOutcome::refused);
  EXPECT_THROW(add_dll_directory_ignoring_os_error("/env/odd"), PythonError);
  // The kept variant adds a duplicate path again rather than refusing it, so two handles for
  // /env/kept are held.
  EXPECT_TRUE(add_dll_directory_kept("/env/kept"));
  EXPECT_TRUE(add_dll_directory_kept("/env/kept"));
  ASSERT_EQ(kept_dll_directory_handles().size(), 2u);
  EXPECT_EQ(kept_dll_directory_handles()[1].str(), "('handle', '/env/kept')");
  // Unlike the ignoring variant, an OSError here is thrown and nothing joins the kept list.
  EXPECT_THROW(add_dll_directory_kept("/env/a file"), PythonError);
  EXPECT_EQ(kept_dll_directory_handles().size(), 2u);
  // Every call reached the fake, including the refused and the throwing ones, in call order.
  EXPECT_EQ(import_attribute("__main__", "calls").str(),
            "['/env/Scripts', '/env/a file', '/env/odd', '/env/kept', '/env/kept', '/env/a file']");

  run_python("del os.add_dll_directory");
  // With the attribute gone the helper reports unsupported without calling anything, and nothing
  // is kept.
  EXPECT_EQ(add_dll_directory_ignoring_os_error("/env/Scripts"), DllDirectoryOutcome::unsupported);
  EXPECT_FALSE(add_dll_directory_kept("/env/Scripts"));
  EXPECT_EQ(kept_dll_directory_handles().size(), 2u);
}

TEST_F(RuntimeEnvironment, KeptHandlesLiveInOnePythonListForTheProcess) {
  run_python(R"(
import os
def fake_add(path):
    if path.endswith("file"):
        raise NotADirectoryError(20, "Not a directory", path)
    if path.endswith("odd"):
        raise ValueError("odd")
    return ("handle", path)
os.add_dll_directory = fake_add
)");
  const Object list = kept_dll_directory_handle_list();
  const auto length = [&] { return list.call_method("__len__").to_int(); };
  // Handles kept by earlier tests remain in the list, so counts are taken relative to this length.
  const std::int64_t before = length();
  struct Case {
    const char* path;
    DllDirectoryOutcome outcome;
  };
  const Case cases[] = {
      {"/env/Scripts", DllDirectoryOutcome::added},
      {"/env/a file", DllDirectoryOutcome::refused},
      {"/env/Library/bin", DllDirectoryOutcome::added},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_dll_directory_kept_ignoring_os_error(c.path), c.outcome) << c.path;
  }
  EXPECT_THROW(add_dll_directory_kept_ignoring_os_error("/env/odd"), PythonError);
  EXPECT_TRUE(add_dll_directory_kept("/env/DLLs"));
  // Both ways of keeping a handle append to the very same list.
  EXPECT_EQ(length(), before + 3);
  EXPECT_EQ(kept_dll_directory_handle_list().handle(), list.handle());
  const std::vector<Object> kept = kept_dll_directory_handles();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(before + 3));
  EXPECT_EQ(kept[before].str(), "('handle', '/env/Scripts')");
  EXPECT_EQ(kept[before + 1].str(), "('handle', '/env/Library/bin')");
  EXPECT_EQ(kept[before + 2].str(), "('handle', '/env/DLLs')");
  run_python("del os.add_dll_directory");
  EXPECT_EQ(add_dll_directory_kept_ignoring_os_error("/env/Scripts"),
            DllDirectoryOutcome::unsupported);
  EXPECT_EQ(length(), before + 3);
}

TEST_F(RuntimeEnvironment, PathSeparatorMayBeAnyTextAndComesFromOs) {
  EXPECT_EQ(path_list_separator(), import_attribute("os", "pathsep").str());
  set_environment("PATH", "a::b:");
  // The separator is matched as a whole text, so "a::b:" splits only at "::", giving "a" and "b:".
  EXPECT_EQ(read_path_variable(std::string_view("::")), (std::vector<std::string>{"a", "b:"}));
  // Joining with "::" gives x, "::", "", "::", y, which is "x::::y".
  write_path_variable({"x", "", "y"}, std::string_view("::"));
  EXPECT_EQ(get_environment("PATH").value_or("<unset>"), "x::::y");
}

TEST_F(RuntimeEnvironment, PathVariableKeepsEmptyPiecesAndReachesChildren) {
  struct Case {
    const char* value;
    std::vector<std::string> pieces;
  };
  // An empty value reads as no pieces, while ";" reads as two empty ones. Writing the pieces back
  // must restore the exact original text.
  const Case cases[] = {
      {"", {}},
      {"C:\\a;;C:\\b;", {"C:\\a", "", "C:\\b", ""}},
      {";", {"", ""}},
      {"/usr/bin", {"/usr/bin"}},
  };
  for (const Case& c : cases) {
    set_environment("PATH", c.value);
    EXPECT_EQ(read_path_variable(';'), c.pieces) << c.value;
    write_path_variable(c.pieces, ';');
    EXPECT_EQ(get_environment("PATH").value_or("<unset>"), c.value);
  }
  write_path_variable({"/x", "", "/y"}, ':');
  // The C runtime's getenv sees the value, so a child process started later inherits it.
  EXPECT_STREQ(std::getenv("PATH"), "/x::/y");  // os.environ writes the process environment
}

TEST_F(RuntimeEnvironment, ImportFromTellsAMissingNameAsAnImportError) {
  EXPECT_EQ(import_from("os.path", "join").attr("__name__").str(), "join");
  try {
    import_from("os.path", "no_such_name");
    ADD_FAILURE() << "no error";
  } catch (const ImportFailure& error) {
    EXPECT_EQ(error.type_name(), "ImportError");
    // rfind from position 0 returning 0 checks that the message starts with Python's own
    // ImportError wording.
    EXPECT_EQ(
        std::string(error.what()).rfind("cannot import name 'no_such_name' from 'os.path' (", 0),
        0u)
        << error.what();
  }
  // A module that cannot be imported at all also raises ImportFailure.
  EXPECT_THROW(import_from("velmora_not_installed", "x"), ImportFailure);
}

}  // namespace
}  // namespace velmora::model_host
