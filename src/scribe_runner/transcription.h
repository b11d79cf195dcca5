#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/errors.h"
#include "src/common/json_value.h"
#include "src/model_host/object.h"
#include "src/scribe_runner/result_format.h"

// One transcription job: environment, toolkit import, path checks, device
// choice, recognition and the report's content.
namespace velmora::scribe_runner {

inline constexpr std::string_view DEFAULT_DEVICE = "cuda:0";
inline constexpr std::string_view DEFAULT_LANGUAGE = "zh";

// The device handed to the toolkit and the warnings the report carries.
struct DeviceChoice {
  std::string device;
  std::vector<std::string> warnings;
};

// The request's device, stripped ("cuda:0" when empty). A device that does
// not start with "cuda" (any letter case) comes back as it is without torch
// being imported; a CUDA device falls back to "cpu" with a warning unless
// torch.cuda.is_available() says true (any error of torch counts as false).
DeviceChoice resolve_device(std::string_view requested_device);

// The report of a successful job, before it becomes JSON: `language` is the
// request's value (any type) or "zh". The subtitle paths are the request's
// optional "subtitle_srt_path" and "subtitle_vtt_path" (absent when missing
// or false); they are not part of the report.
struct Transcription {
  model_host::Object language;
  std::u32string transcript_text;
  std::vector<Segment> segments;
  std::vector<std::string> warnings;
  std::optional<std::string> subtitle_srt_path;
  std::optional<std::string> subtitle_vtt_path;
};

// The funasr package could not be imported. Carries the import error, which
// becomes the cause of the RuntimeError Python code sees.
class ToolkitMissing : public common::Error {
 public:
  ToolkitMissing(std::string message, model_host::Object cause)
      : common::Error(std::move(message)), cause_(std::move(cause)) {}
  const model_host::Object& cause() const noexcept { return cause_; }

 private:
  model_host::Object cause_;
};

// A recognition model kept between the jobs of a serve session, with the key
// it was built for: the three model directories (normal path texts) and the
// device handed to the toolkit.
struct KeptModel {
  std::string model_path;
  std::string vad_model_path;
  std::string punc_model_path;
  std::string device;
  model_host::Object model;

  // Whether a job with these directories and device can use this model:
  // paths compared as platform path values, the device as text.
  bool matches(const std::string& model, const std::string& vad_model,
               const std::string& punc_model, const std::string& device_text) const;
};

// Runs one job for `request` (a Python mapping as json.loads gives it): the
// environment first, then the funasr import (ToolkitMissing when it fails),
// the four paths in order ("<label> is missing: <path>" for the first one
// that does not exist; a name holding a NUL names no file, as Path.exists()
// says), the optional subtitle paths (a true value that is not
// a string is a TypeError, an unwritable file an OSError, before any work),
// the device, the model and recognition. Errors of the request lookups and of
// the toolkit pass through as Python raised them.
Transcription transcribe(const model_host::Object& request);

// transcribe for a runner's entry: the model in `kept` is used when it
// matches this job's directories and device; otherwise it is released
// (references dropped, garbage collected, torch's cache emptied) before the
// new model is built, and the new one is kept. A job that fails before its
// model is built leaves `kept` as it was; one whose model cannot be built
// leaves it empty. `check_outputs`, when given, runs right after the four
// paths were found: the entry's refusal of its output paths, which must not
// hide the job's own messages nor wait until after the recognition.
Transcription transcribe(const model_host::Object& request, std::optional<KeptModel>& kept,
                         const std::function<void()>& check_outputs = {});

// The report document: engine, language, transcript_text, segments, warnings.
// Throws ValueError for a language that is not a JSON value.
common::Json report_json(const Transcription& transcription);

}  // namespace velmora::scribe_runner
