/*
 * Tests the model host's embedded Python through its C++ API. Each test starts from a running
 * interpreter with the fixture modules directory first on sys.path, imports probe modules, and
 * checks how results, errors, interrupts and exit requests reach C++. Python exceptions arrive as
 * PythonError with type name, message and traceback; modules that cannot be found arrive as its
 * subclass ImportFailure; interrupts and exits get their own types. Also covered are JSON
 * conversion both ways, environment and sys.path edits, a recorded os.add_dll_directory, the
 * hosted sys.executable, and ending the interpreter while C++ still holds objects.
 */
#include "src/model_host/python_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "src/common/python_values.h"
#include "src/common/wav_reader.h"
#include "src/model_host/json_bridge.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace velmora::model_host {
namespace {

const std::string FIXTURES = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/model_host";

class PythonHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called in every test so any test can run alone; the contains check keeps repeated SetUp
    // calls from stacking duplicate FIXTURES entries.
    ensure_interpreter();
    if (!sys_path_contains(FIXTURES)) sys_path_insert_front(FIXTURES);
  }
  static Object values() { return import_module("probe_values"); }
};

TEST_F(PythonHost, SysPathEditsReachLaterImports) {
  EXPECT_THROW(import_module("probe_values_copy"), ImportFailure);
  const std::string extra = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/model_host/./";
  EXPECT_FALSE(sys_path_contains(extra));  // exact text, not path equality
  sys_path_append(extra);
  EXPECT_TRUE(sys_path_contains(extra));
  const Object path = import_attribute("sys", "path");
  // FIXTURES stays at index 0 from SetUp, while the append lands at index -1.
  EXPECT_EQ(path.call_method("index", {Object::text(FIXTURES)}).to_int(), 0);
  EXPECT_EQ(path.call_method("__getitem__", {Object::integer(-1)}).str(), extra);
}

TEST_F(PythonHost, ImportFailureIsToldApartFromOtherErrors) {
  struct Case {
    const char* module;
    const char* attribute;
    bool import_failure;
    const char* type;
    const char* message;
  };
  // ImportFailure covers a module that cannot be found, whether named directly or missing as a
  // dependency of a module that was found; a module body that raises, or a missing attribute, is a
  // plain PythonError.
  const Case cases[] = {
      {"velmora_not_installed", "x", true, "ModuleNotFoundError",
       "No module named 'velmora_not_installed'"},
      {"probe_needs_missing", "x", true, "ModuleNotFoundError",
       "No module named 'velmora_no_such_dependency'"},
      {"probe_raises", "x", false, "RuntimeError", "module body failed: ü"},
      {"probe_values", "missing_name", false, "AttributeError",
       "module 'probe_values' has no attribute 'missing_name'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    try {
      import_attribute(c.module, c.attribute);
      ADD_FAILURE() << "no error";
    } catch (const PythonError& error) {
      // The catch takes both kinds, and dynamic_cast tells the ImportFailure subclass apart.
      EXPECT_EQ(dynamic_cast<const ImportFailure*>(&error) != nullptr, c.import_failure);
      EXPECT_EQ(error.type_name(), c.type);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Text with non-ASCII letters, CJK characters and an emoji comes back intact as UTF-8.
  EXPECT_EQ(import_attribute("probe_values", "TEXT").str(), "Grüße, 世界 🎙");
}

TEST_F(PythonHost, ExceptionMessagesArriveUnchangedWithTheirTraceback) {
  // Quotes, a newline and a non-ASCII letter check that what() is the exception text itself, with
  // no repr quoting or type prefix.
  const std::string message = "bad value: 'quoted' \"twice\"\nsecond line ü";
  try {
    values().call_method("fail", {Object::text(message)});
    FAIL() << "no error";
  } catch (const PythonError& error) {
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(error.type_name(), "ValueError");
    EXPECT_EQ(std::string(error.kind()), "ValueError");
    // rfind from position 0 checks that the traceback begins with the standard header.
    EXPECT_EQ(error.traceback_text().rfind("Traceback (most recent call last):", 0), 0u);
    EXPECT_NE(error.traceback_text().find("probe_values.py"), std::string::npos);
  }
}

TEST_F(PythonHost, InterruptAndExitRequestAreNotOrdinaryErrors) {
  EXPECT_THROW(values().call_method("interrupt"), Interrupted);
  struct Case {
    Args code;
    int status;
    std::string message;
  };
  // No argument or None gives status 0, an integer is kept as the status, and text gives status 1
  // with the text as the message.
  const Case cases[] = {{{}, 0, ""},
                        {{Object::integer(3)}, 3, ""},
                        {{Object()}, 0, ""},
                        {{Object::text("stopping")}, 1, "stopping"}};
  for (const Case& c : cases) {
    try {
      values().call_method("exit_with", c.code);
      ADD_FAILURE() << "no exit";
    } catch (const ExitRequested& exit) {
      EXPECT_EQ(exit.status(), c.status);
      EXPECT_EQ(exit.message(), c.message);
    }
  }
}

TEST_F(PythonHost, ValueOperations) {
  const Object holder = values().attr("Holder");
  EXPECT_EQ(holder.optional_attr("present")->str(), "here");
  EXPECT_FALSE(holder.optional_attr("nothing").has_value());
  // optional_attr gives nullopt for an absent name, where attr on the same name throws
  // PythonError.
  EXPECT_FALSE(holder.optional_attr("missing").has_value());
  EXPECT_THROW(holder.attr("missing"), PythonError);

  std::vector<std::int64_t> seen;
  values().call_method("count_to", {Object::integer(4)}).for_each([&](const Object& item) {
    seen.push_back(item.to_int());
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));

  // Positional and keyword arguments are passed separately; the fixture echoes both back as a
  // tuple and a dict.
  const Object called =
      values().call_method("keywords", {Object::text("a"), Object::real(1.5)},
                           {{"split", Object::boolean(false)}, {"speed", Object::integer(2)}});
  EXPECT_EQ(called.str(), "(('a', 1.5), {'split': False, 'speed': 2})");

  // truth follows Python's truthiness: only the empty string is false, so the text "false" is
  // true.
  EXPECT_FALSE(Object::text("").truth());
  EXPECT_TRUE(Object::text("false").truth());
  EXPECT_EQ(Object::text(" 42 ").to_int(), 42);
  EXPECT_DOUBLE_EQ(Object::text("1.25").to_double(), 1.25);
  // 10^30 does not fit in 64 bits, so to_int must throw rather than wrap.
  const Object huge =
      import_module("builtins").attr("int").call({Object::text("1" + std::string(30, '0'))});
  EXPECT_THROW(huge.to_int(), PythonError);
}

TEST_F(PythonHost, JsonValuesCrossUnchanged) {
  const common::Json value = common::parse_json(
      R"({"b": [1, -2, 18446744073709551615, 1.5, -0.0, true, null, "ü", NaN, -Infinity,)"
      R"( -99999999999999999999999], "a": {}})");
  // The value mixes the unsigned 64-bit maximum, negative zero, NaN, infinity and an integer too
  // big for 64 bits; each must print in Python as written and compare equal through python_repr
  // after the round trip back.
  const Object python = to_python(value);
  EXPECT_EQ(python.str(),
            "{'b': [1, -2, 18446744073709551615, 1.5, -0.0, True, None, 'ü', nan, -inf, "
            "-99999999999999999999999], 'a': {}}");
  EXPECT_EQ(common::python_repr(from_python(python)), common::python_repr(value));
  const Object big =
      import_module("builtins").attr("int").call({Object::text(std::string(25, '9'))});
  EXPECT_EQ(common::big_integer_text(from_python(big)), std::string(25, '9'));
  // A plain object has no JSON form, so conversion throws TypeError.
  EXPECT_THROW(from_python(import_module("builtins").attr("object").call()), common::TypeError);
}

TEST_F(PythonHost, DllDirectoriesAreAddedOnlyWhereOsHasThem) {
  // With no os.add_dll_directory present, the call returns nullopt.
  EXPECT_FALSE(add_dll_directory("/opt/none").has_value());
  // Linux has no os.add_dll_directory: inject a recorder to observe the calls.
  const Object os = import_module("os");
  // The eval builds a pair: a shared list, and a function that appends its path to that list and
  // returns ('handle', path); both the recorded calls and the returned handle can then be checked.
  const Object recorder =
      import_module("builtins")
          .attr("eval")
          .call({Object::text("(lambda calls: (calls, lambda path: (calls.append(path), ('handle', "
                              "path))[1]))([])"),
                 import_module("builtins").attr("dict").call()});
  const Object calls = recorder.call_method("__getitem__", {Object::integer(0)});
  os.call_method("__setattr__", {Object::text("add_dll_directory"),
                                 recorder.call_method("__getitem__", {Object::integer(1)})});
  const auto first = add_dll_directory("C:\\env\\Library\\bin");
  const auto second = add_dll_directory("C:\\env\\DLLs");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->str(), "('handle', 'C:\\\\env\\\\Library\\\\bin')");
  // Both paths are recorded in call order, with backslashes passed through unchanged.
  EXPECT_EQ(calls.str(), "['C:\\\\env\\\\Library\\\\bin', 'C:\\\\env\\\\DLLs']");
}

TEST_F(PythonHost, HostedInterpreterNamesThisProgramNotPythonOnPath) {
  // /proc/self/exe is the running test binary, so sys.executable must name it rather than any
  // python on PATH.
  EXPECT_EQ(sys_executable(), std::filesystem::read_symlink("/proc/self/exe").string());
  // The standard library is the one libpython was built for, whatever python3
  // comes first on PATH.
  EXPECT_EQ(import_attribute("sys", "prefix").str(), "/usr");
}

TEST_F(PythonHost, EnvironmentChangesReachTheProcess) {
  // The value has a non-ASCII letter and a semicolon, and getenv shows it reached the C
  // environment too.
  set_environment("VELMORA_HOST_TEST", "päth;two");
  EXPECT_EQ(get_environment("VELMORA_HOST_TEST").value(), "päth;two");
  EXPECT_STREQ(std::getenv("VELMORA_HOST_TEST"), "päth;two");
  EXPECT_FALSE(get_environment("VELMORA_HOST_TEST_UNSET").has_value());
}

TEST_F(PythonHost, CtrlCBecomesInterruptedAtTheNextCheck) {
  without_gil([] { check_interrupts(); });  // nothing pending
  std::raise(SIGINT);                       // Python's handler only records it
  // The signal recorded above is raised as Interrupted even though the GIL is released around the
  // check.
  EXPECT_THROW(without_gil([] { check_interrupts(); }), Interrupted);
}

// A stop whose exception Python drops (its handler ran inside a finalizer)
// still ends the job when the Python call returns, and only once.
TEST_F(PythonHost, AStopHandledInsideAFinalizerEndsTheJobWhenTheCallReturns) {
  struct Case {
    const char* signal;
    int status;  // ExitRequested's, or 0 for Interrupted
  };
  // SIGTERM is expected as ExitRequested with status 143, that is 128 + 15; SIGINT is expected as
  // Interrupted.
  const Case cases[] = {{"SIGTERM", 143}, {"SIGINT", 0}};
  const Object drop = import_attribute("probe_finalizer", "drop_signalling_object");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    try {
      drop.call({Object::text(c.signal)});
      ADD_FAILURE() << "the call returned";
    } catch (const ExitRequested& exit) {
      EXPECT_EQ(exit.status(), c.status);
    } catch (const Interrupted&) {
      EXPECT_EQ(c.status, 0);
    }
    // Afterwards nothing stays pending and the interpreter still works, so each stop is reported
    // exactly once.
    EXPECT_NO_THROW(without_gil([] { check_interrupts(); }));
    EXPECT_EQ(Object::text("after").str(), "after");
  }
}

TEST_F(PythonHost, ObjectsHeldAcrossFinalizationDoNotCrash) {
  Object survivor = Object::text("kept");
  // survivor still holds a Python string when the interpreter ends.
  ASSERT_TRUE(finalize_hosted_interpreter());
  EXPECT_FALSE(interpreter_running());
  // survivor's destructor runs after the interpreter ended: it must skip.
}

// The IndexTTS1 and FunASR stand-ins driven through the host as the runners
// drive them (the CosyVoice3 one is exercised by every cadence_runner test).
TEST_F(PythonHost, StandInToolkitsRunThroughTheHost) {
  const std::string standins = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/standins";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "model");
  const std::string model = (dir / "model").string();

  // Putting the fixture packages first on sys.path makes them win over any installed packages with
  // the same name.
  sys_path_insert_front(standins + "/indextts1");
  const Object tts = import_attribute("indextts.infer", "IndexTTS")
                         .call({}, {{"model_dir", Object::text(model)},
                                    {"cfg_path", Object::text(model + "/config.yaml")},
                                    {"use_fp16", Object::boolean(false)},
                                    {"use_cuda_kernel", Object::boolean(false)}});
  // A reference recording: 16-bit mono PCM, 100 silent frames at 8 kHz.
  const std::string reference =
      dir.write("reference.wav", testing::pcm16_wav(8000, 1, std::string(200, '\0'))).string();
  const std::string speech = (dir / "speech.wav").string();
  // infer writes the audio to the given path, so the result is checked through the written file's
  // header.
  tts.call_method("infer", {Object::text(reference), Object::text("Hello."), Object::text(speech)});
  const common::WavFormat written = common::read_wav_format(speech);
  EXPECT_EQ(written.sample_rate, 22050u);
  EXPECT_EQ(written.bits_per_sample, 16u);
  EXPECT_GT(written.num_frames, 0u);

  sys_path_insert_front(standins + "/asr_site_packages");
  const Object asr = import_attribute("funasr", "AutoModel")
                         .call({}, {{"model", Object::text(model)},
                                    {"vad_model", Object::text(model)},
                                    {"punc_model", Object::text(model)},
                                    {"device", Object::text("cpu")},
                                    {"disable_update", Object::boolean(true)}});
  // generate takes keywords only; converted to JSON, its result is a list whose first record
  // carries text and timestamps.
  const Object records = asr.call_method(
      "generate", {},
      {{"input", Object::text(speech)}, {"output_timestamp", Object::boolean(true)}});
  const common::Json first = from_python(records).at(0);
  EXPECT_TRUE(first.at("text").is_string());
  EXPECT_TRUE(first.at("timestamp").is_array());
}

}  // namespace
}  // namespace velmora::model_host
