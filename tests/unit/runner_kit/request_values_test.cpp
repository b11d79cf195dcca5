/*
 * Tests how runner_kit reads a synthesis request. Each test builds a request with request_with,
 * which merges a few changed keys into a full base request. It then runs one reader, such as the
 * reference and params reader, the path readers, the runtime key, the optional paths, the report
 * builders or the duration, and checks either the values it returns or the Python-named error it
 * throws. Expected paths go through normalize_path first, so the same cases hold on every
 * platform.
 */
#include "src/runner_kit/request_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/errors.h"
#include "src/common/path_flavour.h"
#include "src/common/request_document.h"
#include "src/runner_kit/report_parts.h"

namespace velmora::runner_kit {
namespace {

using common::Json;

// A request path as the job holds it: in the platform's normal form.
std::string native(const char* path) { return common::normalize_path(path); }

// The same, as the report's JSON text writes it.
std::string native_json(const char* path) { return Json(native(path)).dump(); }

// A request as the product's worker writes it, with `changes` merged in.
Json request_with(const char* changes) {
  // The base gives every key the readers ask for, so each case names only what it changes.
  Json request = common::parse_json(R"({
    "repo_dir": "/repo", "model_dir": "/models/m", "output_wav_path": "/out/a.wav",
    "output_lip16k_wav_path": "/out/a_16k.wav", "report_path": "/out/report.json",
    "reference_audio_path": "/in/ref.wav", "model_id": "m1", "text": "hi", "params": {}})");
  // A change replaces the whole value under its key: {"params": null} drops the base's empty
  // params object and does not merge into it.
  request.update(common::parse_json(changes));
  return request;
}

// The fp16 flag follows Python truthiness. An absent flag is true, 0 and null are false, and a
// non-empty string is true. A null params still yields an object in job.params.
TEST(SynthesisRequest, ReferenceAndParamsAsBothJobsReadThem) {
  struct Case {
    const char* changes;
    const char* kind;  // the error's Python class, or "" for none
    const char* message;
    bool fp16;
  };
  const Case cases[] = {
      {R"({})", "", "", true},
      {R"({"params": null})", "", "", true},
      {R"({"params": {"fp16": 0}})", "", "", false},
      {R"({"params": {"fp16": "no"}})", "", "", true},  // any non-empty text is true
      {R"({"params": {"fp16": null}})", "", "", false},
      {R"({"reference_audio_path": ""})", "ValueError",
       "Tone zero-shot synthesis requires reference_audio_path", true},
      {R"({"reference_audio_path": null})", "ValueError",
       "Tone zero-shot synthesis requires reference_audio_path", true},
      {R"({"reference_audio_path": 0})", "ValueError",
       "Tone zero-shot synthesis requires reference_audio_path", true},
      {R"({"params": [1]})", "AttributeError", "'list' object has no attribute 'get'", true},
  };
  // A wrongly succeeding case fails the check that its kind is ""; a wrongly throwing case fails
  // the comparison of kinds.
  for (const Case& c : cases) {
    SynthesisRequest job;
    try {
      // "Tone" is the project name that the ValueError message starts with.
      read_reference_and_params(request_with(c.changes), "Tone", job);
      EXPECT_STREQ(c.kind, "") << c.changes;
      EXPECT_EQ(job.fp16, c.fp16) << c.changes;
      EXPECT_TRUE(job.params.is_object()) << c.changes;
    } catch (const common::Error& error) {
      EXPECT_STREQ(error.kind(), c.kind) << c.changes;
      EXPECT_EQ(std::string(error.what()), c.message) << c.changes;
    }
  }
}

// After a full read both groups of paths come back normalized. The second half shows the output
// paths are stored one by one, so a failure leaves the earlier ones set.
TEST(SynthesisRequest, PathsAreReadInOrderAndTheFirstMissingOneFails) {
  SynthesisRequest job;
  read_model_paths(request_with("{}"), job);
  read_output_paths(request_with("{}"), job);
  EXPECT_EQ(job.repo_dir + job.model_dir, native("/repo") + native("/models/m"));
  EXPECT_EQ(job.output_wav_path + job.output_lip16k_wav_path + job.report_path,
            native("/out/a.wav") + native("/out/a_16k.wav") + native("/out/report.json"));

  Json request = request_with("{}");
  request.erase("output_lip16k_wav_path");
  request.erase("report_path");
  SynthesisRequest partial;
  // output_lip16k_wav_path is missing, so the KeyError comes after output_wav_path is stored and
  // before report_path is read.
  EXPECT_THROW(read_output_paths(request, partial), common::KeyError);
  EXPECT_EQ(partial.output_wav_path, native("/out/a.wav"));
  EXPECT_EQ(partial.report_path, "");
}

// Broken output paths, text or reference still give a key. A missing or non-string model path
// gives none, and so do params that are a list or a string.
TEST(RuntimeKey, ModelPathsAndParamsOrNothingWhenTheRequestCannotGiveThem) {
  struct Case {
    const char* changes;
    bool key;  // whether the request gives one
    bool fp16;
  };
  const Case cases[] = {
      {R"({})", true, true},
      {R"({"params": {"fp16": 0, "cuda_kernel": true}})", true, false},
      {R"({"params": null, "reference_audio_path": null, "text": 5})", true, true},
      {R"({"output_wav_path": 1, "report_path": null})", true, true},
      {R"({"repo_dir": null})", false, true},
      {R"({"model_dir": ["/m"]})", false, true},
      {R"({"params": [1]})", false, true},
      {R"({"params": "fast"})", false, true},
  };
  for (const Case& c : cases) {
    const std::optional<SynthesisRequest> key = read_runtime_key(request_with(c.changes));
    ASSERT_EQ(key.has_value(), c.key) << c.changes;
    if (!key) continue;
    EXPECT_EQ(key->repo_dir + key->model_dir, native("/repo") + native("/models/m")) << c.changes;
    EXPECT_EQ(key->fp16, c.fp16) << c.changes;
    // The raw params go through params_object too, so a null params matches the object the key
    // holds.
    EXPECT_EQ(key->params, common::params_object(request_with(c.changes)["params"])) << c.changes;
  }
  Json missing = request_with("{}");
  missing.erase("model_dir");
  EXPECT_FALSE(read_runtime_key(missing).has_value());
}

// Missing, null, "", false and 0 all mean absent. A string is normalized, so "/subs/./a.srt"
// becomes "/subs/a.srt". Any other type raises TypeError.
TEST(OptionalRequestPath, AbsentWhenMissingOrFalseElseAPathText) {
  struct Case {
    const char* changes;
    const char* kind;  // the error's Python class, or "" for none
    const char* path;  // "" for absent
  };
  const Case cases[] = {
      {R"({})", "", ""},
      {R"({"out": null})", "", ""},
      {R"({"out": ""})", "", ""},
      {R"({"out": false})", "", ""},
      {R"({"out": 0})", "", ""},
      {R"({"out": "/subs/./a.srt"})", "", "/subs/a.srt"},
      {R"({"out": 5})", "TypeError", ""},
      {R"({"out": ["a.srt"]})", "TypeError", ""},
  };
  for (const Case& c : cases) {
    try {
      const auto path = optional_request_path(request_with(c.changes), "out");
      EXPECT_STREQ(c.kind, "") << c.changes;
      // A non-empty expected path also goes through native, so separators match the platform.
      EXPECT_EQ(path.value_or(""), *c.path ? native(c.path) : "") << c.changes;
    } catch (const common::Error& error) {
      EXPECT_STREQ(error.kind(), c.kind) << c.changes;
    }
  }
}

TEST(SynthesisReport, HeadAndTailMembersInTheOrderTheProductReads) {
  const Json request = request_with(R"({"params": {"mode": "cross"}, "text": 7})");
  SynthesisRequest job;
  read_reference_and_params(request, "Tone", job);
  read_output_paths(request, job);
  job.text = request["text"];
  // Head members come first and text is copied verbatim, here the number 7. Members the caller
  // adds, such as "own", follow, and the tail comes last.
  Json report = report_head("Tone", request, job);
  report["own"] = true;
  // The stage clock always returns 2.0, so total_elapsed_seconds is 2.0 - 2.0 = 0.0.
  StageTimer timer([] { return 2.0; });
  // elapsed_seconds is 11.23456 - 10.0 = 1.23456, written as 1.235. The duration is 8000 / 16000 =
  // 0.5.
  add_report_tail(report, job, AudioInfo{16000, 8000}, true, timer, 10.0, [] { return 11.23456; });
  EXPECT_EQ(report.dump(),
            R"({"project":"Tone","model":"m1","mode":"cross","target_text":7,)"
            R"("reference_audio_path":"/in/ref.wav","own":true,"runtime_reused":true,)"
            R"("timings":{"total_elapsed_seconds":0.0},"outputs":[{"name":"generated_voice",)"
            R"("path":)" + native_json("/out/a.wav") + R"(,"lip16k_path":)" +
                native_json("/out/a_16k.wav") + R"(,"sample_rate":16000,)"
            R"("samples":8000,"duration_seconds":0.5,"params":{"mode":"cross"}}],)"
            R"("elapsed_seconds":1.235})");
  Json without_model = request_with("{}");
  without_model.erase("model_id");
  // report_head needs model_id and raises KeyError without it.
  EXPECT_THROW(report_head("Tone", without_model, job), common::KeyError);
}

// Python's round(num_frames / sample_rate, 3): a rate of 0 is the
// ZeroDivisionError of that division, whatever the frame count.
TEST(SynthesisReport, DurationIsFramesDividedByRateAsPythonDividesThem) {
  struct Case {
    std::int64_t sample_rate;
    std::int64_t num_frames;
    double seconds;
  };
  // For example, 1 / 3 becomes 0.333 and 3 / -2 keeps its sign as -1.5. Zero frames give 0.0.
  const Case cases[] = {
      {16000, 8000, 0.5}, {3, 1, 0.333}, {22050, 0, 0.0}, {2000, 1, 0.001}, {-2, 3, -1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.num_frames) + " / " + std::to_string(c.sample_rate));
    EXPECT_EQ(duration_seconds(AudioInfo{c.sample_rate, c.num_frames}), c.seconds);
  }
  // A zero rate raises even with zero frames, so 0 / 0 gives no NaN result.
  for (const std::int64_t frames : {0, 8000}) {
    try {
      duration_seconds(AudioInfo{0, frames});
      ADD_FAILURE() << "no error for " << frames << " frames";
    } catch (const common::ZeroDivisionError& error) {
      EXPECT_STREQ(error.what(), "division by zero");
      EXPECT_STREQ(error.kind(), "ZeroDivisionError");
    }
  }
}

}  // namespace
}  // namespace velmora::runner_kit
